/*
 * Turns an EngineResult into one JSON text by appending to a single string. The public entry
 * reserves a buffer and calls the overload of put for the whole result; that one opens an object
 * and calls put again for each member, so the nesting of records becomes the nesting of the text.
 * Overload resolution picks the form of each value, and a small object helper handles braces,
 * commas and absent values. Member order is the order of the chained calls. A new record type
 * needs a declaration in the list at the top, a definition, and a call from the record that holds
 * it.
 */
#include "report/report_writer.hpp"

#include <string_view>

#include "common/cancellation.hpp"
#include "json/number_format.hpp"
#include "json/writer.hpp"

namespace quorlin {
namespace {

using vibe::AuditSample;
using vibe::VolumeMetrics;

// Every value kind the report holds has one `put` overload. All of them are
// declared here so that the container templates below see every one.
void put(std::string& out, double v);
// Counts have to be exactly this type. A plain int or a 32-bit count would convert equally well to
// double, std::uint64_t or bool, and the call would fail to compile as ambiguous.
void put(std::string& out, std::uint64_t v);
void put(std::string& out, bool v);
void put(std::string& out, std::string_view v);
void put(std::string& out, const std::string& v);
// A pointer converts to bool by a built-in conversion, which beats the user-defined one to
// std::string_view. Without this line a literal such as "defined" would print as true, so literals
// are wrapped in std::string_view at the call.
void put(std::string& out, const char* v) = delete;  // would silently become a bool
void put(std::string& out, CalculationMode v);
void put(std::string& out, TrustLevel v);
void put(std::string& out, Severity v);
void put(std::string& out, TransitionStatus v);
void put(std::string& out, const OmegaAbs& v);
void put(std::string& out, const TimelineStep& v);
void put(std::string& out, const Alert& v);
void put(std::string& out, const ErrorBounds& v);
void put(std::string& out, const PhaseDistribution& v);
void put(std::string& out, const RecommendedPath& v);
void put(std::string& out, const AuditSample& v);
void put(std::string& out, const StrategicAuditLog& v);
void put(std::string& out, const DeadZone& v);
void put(std::string& out, const SearchOptimization& v);
void put(std::string& out, const VolumeMetrics& v);
void put(std::string& out, const SensitivityReport& v);
void put(std::string& out, const ImpossibilityProof& v);
void put(std::string& out, const ParetoAnalysis& v);
void put(std::string& out, const AgentReport& v);
void put(std::string& out, const CompetitiveAnalysis& v);
void put(std::string& out, const NashEquilibrium& v);
void put(std::string& out, const SystemAllocation& v);
void put(std::string& out, const AdversarialAllocation& v);
void put(std::string& out, const MultiAgentAnalysis& v);
void put(std::string& out, const DominanceFrontier& v);
void put(std::string& out, const RankedTransition& v);
void put(std::string& out, const CriticalDecisions& v);
void put(std::string& out, const SurvivalPolicy& v);
void put(std::string& out, const DynamicEvolution& v);
void put(std::string& out, const CompositionAnalysis& v);
void put(std::string& out, const MonotonicityReport& v);
void put(std::string& out, const PersistenceReport& v);
void put(std::string& out, const CollapseRateReport& v);
void put(std::string& out, const InformationValueReport& v);
void put(std::string& out, const IrreversibilityReport& v);
void put(std::string& out, const ConditionalReachability& v);
void put(std::string& out, const ActiveConstraintReport& v);
void put(std::string& out, const PreMortem& v);
void put(std::string& out, const CollapseChronicle& v);
void put(std::string& out, const PostMortem& v);
void put(std::string& out, const Intervention& v);
void put(std::string& out, const Narrative& v);
void put(std::string& out, const EngineResult& v);

// The declarations have to stand above this template: for elements such as std::string or double,
// argument-dependent lookup does not search this namespace, so only overloads already visible here
// are found. An empty list prints as [].
template <class T>
void put(std::string& out, const std::vector<T>& items) {
    out += '[';
    bool first = true;
    for (const T& item : items) {
        // Lists may be long (a first move per action, every reachable state).
        poll_cancellation();
        // The comma goes in front of each item but the first, so no trailing comma has to be
        // removed: items 1, 2 and 3 give [1,2,3].
        if (!first) out += ',';
        first = false;
        put(out, item);
    }
    out += ']';
}

// Must stay below the vector template, because a mapped value can itself be a vector, as in
// binding_at, and its overload has to be visible from here. An empty map prints as {}.
template <class T>
void put(std::string& out, const std::map<std::string, T>& entries) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : entries) {
        poll_cancellation();
        if (!first) out += ',';
        first = false;
        // Keys are run data such as variable names, so they go through the string writer for
        // quoting and escaping, unlike the fixed names that Members writes.
        json::append_string(out, key);
        out += ':';
        put(out, value);
    }
    out += '}';
}

// Room for a long list of keys at once: the buffer grows once instead of
// copying what it holds at every doubling.
template <class Key> void reserve_keys(std::string& out, const std::vector<Key>& keys, std::size_t per_key) {
    // Starts from what the buffer already holds, because reserve() takes a total capacity and not
    // an amount to add.
    std::size_t bytes = out.size();
    for (const Key& k : keys) {
        poll_cancellation();
        // The cast makes one template serve std::string and SharedText keys without copying text.
        // per_key covers the punctuation and other members around each key: 1000 keys of 20 bytes
        // with per_key 4 ask for 24000 bytes beyond the present size. Extra bytes from escaping
        // are not counted; the string then grows by itself, so a low estimate costs time and never
        // output.
        bytes += static_cast<const std::string&>(k).size() + per_key;
    }
    // Skips the call when there is already room. Only capacity changes here, never content, so
    // this may run before the object is opened.
    if (bytes > out.capacity()) out.reserve(bytes);
}

// Writes one object: "{", the members with commas only between written
// members, "}" on close(). Member names are plain identifiers and need no
// escaping.
class Members {
public:
    // Writes the opening brace at once, so anything appended to the same string before the first
    // member would land inside the object. The string is held by reference and must outlive this
    // helper.
    explicit Members(std::string& out) : out_(out) { out_ += '{'; }

    // Returns the helper itself so that calls can be chained; the order of the calls is the order
    // in the report. A nested record opens its own Members on the same string, and its comma state
    // is separate from this one.
    template <class T>
    Members& always(std::string_view name, const T& value) {
        key(name);
        put(out_, value);
        return *this;
    }

    // Written as null when absent.
    template <class T>
    Members& nullable(std::string_view name, const std::optional<T>& value) {
        // The name is written before the test, so the member is present either way: an empty
        // first_loss_at gives "first_loss_at":null.
        key(name);
        if (value) {
            put(out_, *value);
        } else {
            out_ += "null";
        }
        return *this;
    }

    // Left out entirely when absent.
    template <class T>
    Members& omittable(std::string_view name, const std::optional<T>& value) {
        // The test comes before the name, so an absent value leaves both the text and the comma
        // state untouched. With true, false and no collapsed_at, a PersistenceReport prints
        // {"point_of_no_return_crossed":true,"collapse_is_persistent":false}.
        if (value) always(name, *value);
        return *this;
    }

    // There is no destructor that does this, so each chain has to end with close(); without it the
    // object stays open and the whole text is invalid JSON. Nothing may be added through the
    // helper afterwards.
    void close() { out_ += '}'; }

private:
    void key(std::string_view name) {
        // `,"name":` in one append (names are short identifiers).
        char text[64];
        std::size_t n = 0;
        // The comma belongs to the member that follows it, so an omitted member at the start,
        // middle or end leaves no stray comma.
        if (!first_) text[n++] = ',';
        first_ = false;
        text[n++] = '"';
        // The 4 stands for the comma, two quotes and colon around the name. A name of 60
        // characters with its comma fills the 64 bytes exactly; a longer one would overrun the
        // array, so it is appended in pieces, starting with the one or two characters already
        // collected in text.
        if (name.size() > sizeof text - 4) {
            out_.append(text, n);
            out_ += name;
            out_ += "\":";
            return;
        }
        // Copied byte by byte without escaping, so a name containing a quote, a backslash or a
        // control character would break the JSON.
        for (const char c : name) text[n++] = c;
        text[n++] = '"';
        text[n++] = ':';
        out_.append(text, n);
    }

    std::string& out_;
    // Cleared by key() and never set again, so a helper serves one object; each record builds its
    // own.
    bool first_ = true;
};

// Floating-point values in the report all pass through this one call, so a change of number format
// is made in one place and reaches timeline, lists and maps alike.
void put(std::string& out, double v) { json::append_report_double(out, v); }
void put(std::string& out, std::uint64_t v) { json::append_u64(out, v); }
// Bare JSON words without quotes; the string overloads are what add quotes.
void put(std::string& out, bool v) { out += v ? "true" : "false"; }
void put(std::string& out, std::string_view v) { json::append_string(out, v); }
void put(std::string& out, const std::string& v) { json::append_string(out, v); }
// The enums are written as their texts, not their numbers: Hybrid prints as "Hybrid". The call
// resolves to the std::string_view overload, so the text arrives quoted. Changing a text table
// therefore changes the report.
void put(std::string& out, CalculationMode v) { put(out, to_text(v)); }
void put(std::string& out, TrustLevel v) { put(out, to_text(v)); }
void put(std::string& out, Severity v) { put(out, to_text(v)); }
void put(std::string& out, TransitionStatus v) { put(out, to_text(v)); }

// A tagged object: "type" comes first, and "value" follows just for the defined kind. An unbounded
// one prints as {"type":"unbounded"}, so no number has to stand in for infinity.
void put(std::string& out, const OmegaAbs& v) {
    Members m(out);
    // There is no default branch, so a kind without a case would print as an empty object {}. Add
    // a case here when the enum grows.
    switch (v.kind) {
        case OmegaAbs::Kind::Defined:
            // The explicit std::string_view is required: a bare literal would select the deleted
            // const char* overload and not compile.
            m.always("type", std::string_view("defined")).always("value", v.value);
            break;
        case OmegaAbs::Kind::Unbounded:
            m.always("type", std::string_view("unbounded"));
            break;
        case OmegaAbs::Kind::Degenerate:
            m.always("type", std::string_view("degenerate"));
            break;
    }
    m.close();
}

// Called once per step by the vector overload, which also polls for cancellation between steps.
// All members but dominant_root_cause are unconditional, so steps have the same set of members and
// differ in values alone.
void put(std::string& out, const TimelineStep& v) {
    Members m(out);
    // The chain runs left to right, since each call needs the helper returned by the one before.
    // Moving a line here moves the member in the report; moving the field in the struct does not.
    m.always("t", v.t)
        .always("future_width", v.future_width)
        .always("omega_rel", v.omega_rel)
        .always("omega_abs", v.omega_abs)
        .always("thickness", v.thickness)
        .always("risk_spike", v.risk_spike)
        .always("goal_distance", v.goal_distance)
        .always("is_on_recommended_path", v.is_on_recommended_path)
        .always("optionality", v.optionality)
        .always("kappa", v.kappa)
        .always("entropy", v.entropy)
        .always("goal_omega_abs", v.goal_omega_abs)
        .always("goal_entropy", v.goal_entropy)
        .always("confidence", v.confidence)
        .always("epsilon", v.epsilon)
        .nullable("dominant_root_cause", v.dominant_root_cause)
        .always("status", v.status)
        .always("active_constraints", v.active_constraints)
        .always("local_dimension", v.local_dimension)
        .always("phase_transition", v.phase_transition)
        .always("minimum_collapse_perturbation", v.minimum_collapse_perturbation)
        .always("directional_margin", v.directional_margin)
        .always("anisotropy_ratio", v.anisotropy_ratio)
        .always("trajectory_pressure", v.trajectory_pressure)
        .always("cumulative_pressure", v.cumulative_pressure)
        .always("adversarial_pressure", v.adversarial_pressure)
        .always("reinforcement", v.reinforcement)
        .always("coupling_loss", v.coupling_loss)
        .always("is_pnr", v.is_pnr)
        .always("goal_future_width", v.goal_future_width)
        .always("contraction_rate", v.contraction_rate)
        .always("unified_collapse_risk", v.unified_collapse_risk)
        .always("collapse_pattern", v.collapse_pattern)
        .always("anisotropy_velocity", v.anisotropy_velocity)
        .always("phase_classification", v.phase_classification)
        .always("kappa_over_h", v.kappa_over_h)
        .always("pi_net", v.pi_net)
        .always("is_corridor", v.is_corridor)
        .close();
}

// The three optional texts use two different calls on purpose of the format: "detail" stays as
// null, while "theorem" and "type" disappear. Swapping nullable and omittable would still compile
// and silently change the report.
void put(std::string& out, const Alert& v) {
    Members m(out);
    m.always("code", v.code)
        .always("severity", v.severity)
        .always("message", v.message)
        .nullable("detail", v.detail)
        .omittable("theorem", v.theorem)
        .omittable("type", v.type)
        .close();
}

void put(std::string& out, const ErrorBounds& v) {
    // The temporary helper lives until the end of the full expression, so the whole chain,
    // including close(), runs on a live object.
    Members(out).always("epsilon", v.epsilon).always("confidence", v.confidence).close();
}

void put(std::string& out, const PhaseDistribution& v) {
    Members m(out);
    m.always("safe_steps", v.safe_steps)
        .always("warning_steps", v.warning_steps)
        .always("critical_steps", v.critical_steps)
        .always("collapsed_steps", v.collapsed_steps)
        .always("danger_fraction", v.danger_fraction)
        .close();
}

// The states are plain strings and go through the vector overload, so the path prints in travel
// order as stored, with each key escaped.
void put(std::string& out, const RecommendedPath& v) {
    Members m(out);
    m.always("states", v.states)
        .always("bottleneck_future_width", v.bottleneck_future_width)
        .always("total_cost", v.total_cost)
        .always("reaches_goal", v.reaches_goal)
        .always("optimality_gap", v.optimality_gap)
        .always("relative_gap", v.relative_gap)
        .always("confidence_lower_bound", v.confidence_lower_bound)
        .close();
}

void put(std::string& out, const AuditSample& v) {
    Members m(out);
    m.always("branch_id", v.branch_id)
        .always("step", v.step)
        .always("reason", v.reason)
        .always("theorem", v.theorem)
        .always("violation_magnitude", v.violation_magnitude)
        .close();
}

// The samples recurse through the vector overload into the one for AuditSample, giving a list of
// objects after the four totals.
void put(std::string& out, const StrategicAuditLog& v) {
    Members m(out);
    m.always("total_evaluated", v.total_evaluated)
        .always("total_pruned", v.total_pruned)
        .always("theoretical_space", v.theoretical_space)
        .always("structurally_unreachable", v.structurally_unreachable)
        .always("samples", v.samples)
        .close();
}

void put(std::string& out, const DeadZone& v) {
    Members m(out);
    // Here the member name "operator" differs from the field op; elsewhere in these records the
    // two match.
    m.always("variable", v.variable)
        .always("threshold", v.threshold)
        .always("operator", v.op)
        .always("impact", v.impact)
        .close();
}

void put(std::string& out, const SearchOptimization& v) {
    Members m(out);
    m.always("safe_corridors", v.safe_corridors)
        .always("dead_zones", v.dead_zones)
        .always("compute_saving_estimate", v.compute_saving_estimate)
        .close();
}

// scale_base is the one member that may be null; omega_abs is again the tagged object and not a
// number.
void put(std::string& out, const VolumeMetrics& v) {
    Members m(out);
    m.always("omega_rel", v.omega_rel)
        .always("omega_abs", v.omega_abs)
        .nullable("scale_base", v.scale_base)
        .always("total_possible_states", v.total_possible_states)
        .always("total_box_volume", v.total_box_volume)
        .always("bounded_dims", v.bounded_dims)
        .always("total_dims", v.total_dims)
        .close();
}

void put(std::string& out, const SensitivityReport& v) {
    Members m(out);
    m.always("primary_culprits", v.primary_culprits)
        .always("mean_thickness", v.mean_thickness)
        .always("peak_fragility", v.peak_fragility)
        .always("max_anisotropy", v.max_anisotropy)
        .always("total_pruned", v.total_pruned)
        .always("variable_elasticity", v.variable_elasticity)
        .always("mean_contraction_rate", v.mean_contraction_rate)
        .close();
}

// The two optional members sit in the middle of the chain. If both are absent, "collapse_step" is
// followed directly by "reproducible" with a single comma between them.
void put(std::string& out, const ImpossibilityProof& v) {
    Members m(out);
    m.always("omega_before", v.omega_before)
        .always("omega_after", v.omega_after)
        .always("collapse_step", v.collapse_step)
        .omittable("closing_state", v.closing_state)
        .omittable("dominant_constraint", v.dominant_constraint)
        .always("reproducible", v.reproducible)
        .always("structural_sink", v.structural_sink)
        .close();
}

void put(std::string& out, const ParetoAnalysis& v) {
    // Reserved before the object is opened, because the state list can dominate the size. Each key
    // needs two quotes and a comma, 3 bytes, so 4 leaves one spare. The smaller members are not
    // counted, and the string grows for them if needed.
    reserve_keys(out, v.reachable_states, 4);
    Members m(out);
    m.always("resource_order", v.resource_order)
        .always("budget", v.budget)
        .always("scalar_reducible", v.scalar_reducible)
        .omittable("scalar_direction", v.scalar_direction)
        .always("reachable_states", v.reachable_states)
        .close();
}

void put(std::string& out, const AgentReport& v) {
    Members m(out);
    m.always("agent_id", v.agent_id)
        .always("solo_optionality", v.solo_optionality)
        .always("conditional_optionality", v.conditional_optionality)
        .always("optionality_loss", v.optionality_loss)
        .always("interfering_agents", v.interfering_agents)
        .close();
}

void put(std::string& out, const CompetitiveAnalysis& v) {
    Members m(out);
    m.always("kappa_unperturbed", v.kappa_unperturbed)
        .always("kappa_competitive_bound", v.kappa_competitive_bound)
        .always("adversarial_premium", v.adversarial_premium)
        .always("tau_star", v.tau_star)
        .always("chebyshev_center", v.chebyshev_center)
        .always("chebyshev_radius", v.chebyshev_radius)
        .close();
}

void put(std::string& out, const NashEquilibrium& v) {
    Members m(out);
    m.always("converged", v.converged)
        .always("iterations", v.iterations)
        .always("agent_optionalities", v.agent_optionalities)
        .always("nash_optionality_sum", v.nash_optionality_sum)
        .always("cooperation_deficit", v.cooperation_deficit)
        .close();
}

void put(std::string& out, const SystemAllocation& v) {
    Members m(out);
    m.always("name", v.name)
        .always("tau_star", v.tau_star)
        .always("kappa_base", v.kappa_base)
        .always("attack_budget_assigned", v.attack_budget_assigned)
        .always("kappa_with_attack", v.kappa_with_attack)
        .always("survives", v.survives)
        .close();
}

void put(std::string& out, const AdversarialAllocation& v) {
    Members m(out);
    m.always("system_allocations", v.system_allocations)
        .always("collapsed_count", v.collapsed_count)
        .always("total_kappa_post_attack", v.total_kappa_post_attack)
        .always("pi_unified", v.pi_unified)
        .always("attacker_budget_used", v.attacker_budget_used)
        .always("attacker_budget_remaining", v.attacker_budget_remaining)
        .close();
}

// Each analysis that is present is written by its own overload, found through omittable and then
// always; an absent one costs nothing but the test.
void put(std::string& out, const MultiAgentAnalysis& v) {
    Members m(out);
    m.always("reports", v.reports)
        .omittable("competitive", v.competitive)
        .omittable("nash_equilibrium", v.nash_equilibrium)
        .omittable("adversarial_allocation", v.adversarial_allocation)
        .close();
}

void put(std::string& out, const DominanceFrontier& v) {
    Members m(out);
    m.always("frontier_size", v.frontier_size)
        .omittable("best_state", v.best_state)
        .omittable("best_cost", v.best_cost)
        .omittable("best_optionality", v.best_optionality)
        .close();
}

void put(std::string& out, const RankedTransition& v) {
    Members m(out);
    // str() gives a reference to the shared text, so no key is copied on the way to the string
    // writer; a default handle prints as "".
    m.always("state", v.state.str())
        .always("kappa", v.kappa)
        .always("impact_ratio", v.impact_ratio)
        .always("status", v.status)
        .close();
}

// Sizes the buffer first, then writes the object. Many transitions may share one state text, but
// the report repeats it in full for each, so the output can be much larger than the memory the
// records take.
void put(std::string& out, const CriticalDecisions& v) {
    std::vector<SharedText> keys;
    keys.reserve(v.ranked_transitions.size());
    // Copies handles and not texts: each push_back shares the existing block. The temporary list
    // exists because reserve_keys expects a vector of keys and not of transitions.
    for (const RankedTransition& r : v.ranked_transitions) keys.push_back(r.state);
    // Punctuation, member names and the longest status text, "robustly_critical", take 67 bytes
    // per transition besides the key, so 96 leaves 29 for the two numbers. Longer numbers or
    // escaped keys just make the string grow. Raise the figure if RankedTransition gains members.
    reserve_keys(out, keys, 96);
    Members m(out);
    m.always("epsilon", v.epsilon)
        .always("current_entropy", v.current_entropy)
        .always("optimal_threshold", v.optimal_threshold)
        .always("ranked_transitions", v.ranked_transitions)
        .close();
}

// The corridor details come last and depend on their own optionals, so is_corridor_trap can be
// true without them. The flag is printed as given and not checked against them.
void put(std::string& out, const SurvivalPolicy& v) {
    Members m(out);
    m.always("regime", v.regime)
        .always("recommended_posture", v.recommended_posture)
        .always("keep_centered", v.keep_centered)
        .always("diversify_actions", v.diversify_actions)
        .always("add_resources", v.add_resources)
        .always("is_corridor_trap", v.is_corridor_trap)
        .always("optimal_threshold", v.optimal_threshold)
        .omittable("corridor_trap_severity", v.corridor_trap_severity)
        .omittable("corridor_sample_blowup", v.corridor_sample_blowup)
        .close();
}

void put(std::string& out, const DynamicEvolution& v) {
    Members m(out);
    m.always("discovery_count", v.discovery_count)
        .always("total_new_states", v.total_new_states)
        .always("total_new_edges", v.total_new_edges)
        .always("persistence_valid", v.persistence_valid)
        .always("discovery_regret", v.discovery_regret)
        .always("discovery_regret_bound", v.discovery_regret_bound)
        .close();
}

void put(std::string& out, const CompositionAnalysis& v) {
    Members m(out);
    m.always("subsystem_names", v.subsystem_names)
        .always("volume_product", v.volume_product)
        .always("min_thickness", v.min_thickness)
        .always("coupling_loss", v.coupling_loss)
        .always("is_pnr", v.is_pnr)
        .always("goal_future_width", v.goal_future_width)
        .always("goal_entropy", v.goal_entropy)
        .close();
}

// The counts and the flag are printed independently; nothing here derives
// optionality_non_increasing from the violation count.
void put(std::string& out, const MonotonicityReport& v) {
    Members m(out);
    m.always("optionality_non_increasing", v.optionality_non_increasing)
        .always("monotonicity_violation_count", v.monotonicity_violation_count)
        .always("phase_transition_count", v.phase_transition_count)
        .close();
}

// A collapse at 0 is a present value and prints as 0, because omittable tests whether the optional
// is filled and not whether the number is non-zero.
void put(std::string& out, const PersistenceReport& v) {
    Members m(out);
    m.always("point_of_no_return_crossed", v.point_of_no_return_crossed)
        .always("collapse_is_persistent", v.collapse_is_persistent)
        .omittable("collapsed_at", v.collapsed_at)
        .close();
}

void put(std::string& out, const CollapseRateReport& v) {
    Members m(out);
    m.always("total_collapse_bits", v.total_collapse_bits)
        .always("peak_kappa", v.peak_kappa)
        .always("terminal_collapse", v.terminal_collapse)
        .always("goal_omega_density", v.goal_omega_density)
        .always("goal_omega_contraction_rate", v.goal_omega_contraction_rate)
        .close();
}

void put(std::string& out, const InformationValueReport& v) {
    Members m(out);
    m.always("entropy_start", v.entropy_start)
        .always("entropy_end", v.entropy_end)
        .always("net_information_value", v.net_information_value)
        .always("path_independent", v.path_independent)
        .close();
}

// first_loss_at is written as null rather than left out, unlike collapsed_at in the persistence
// report; readers may rely on finding it.
void put(std::string& out, const IrreversibilityReport& v) {
    Members m(out);
    m.always("unreachable_goal_count", v.unreachable_goal_count)
        .always("irreversibility_detected", v.irreversibility_detected)
        .nullable("first_loss_at", v.first_loss_at)
        .close();
}

void put(std::string& out, const ConditionalReachability& v) {
    Members m(out);
    m.always("constraint_binding_frequency", v.constraint_binding_frequency)
        .always("dominant_constraints", v.dominant_constraints)
        .always("estimated_omega_reduction", v.estimated_omega_reduction)
        .close();
}

// binding_at goes through the map overload and, for each entry, the vector overload, so the result
// is an object whose members are lists of numbers.
void put(std::string& out, const ActiveConstraintReport& v) {
    Members m(out);
    m.always("binding_at", v.binding_at)
        .always("total_binding_events", v.total_binding_events)
        .nullable("most_frequent_binding", v.most_frequent_binding)
        .close();
}

void put(std::string& out, const PreMortem& v) {
    Members m(out);
    m.always("initial_futures", v.initial_futures)
        .always("capacity_utilization_pct", v.capacity_utilization_pct)
        .always("dominant_variables", v.dominant_variables)
        .always("binding_constraints_at_start", v.binding_constraints_at_start)
        .always("summary", v.summary)
        .close();
}

// The narrative records use nullable for each optional member, so their set of members never
// varies. With no warning and no critical step, the object begins
// {"first_warning_at":null,"first_critical_at":null.
void put(std::string& out, const CollapseChronicle& v) {
    Members m(out);
    m.nullable("first_warning_at", v.first_warning_at)
        .nullable("first_critical_at", v.first_critical_at)
        .nullable("primary_driver", v.primary_driver)
        .always("trajectory", v.trajectory)
        .always("corridor_narrowing_rate", v.corridor_narrowing_rate)
        .nullable("steps_until_corridor_trap", v.steps_until_corridor_trap)
        .always("summary", v.summary)
        .close();
}

void put(std::string& out, const PostMortem& v) {
    Members m(out);
    m.nullable("goal_lost_at", v.goal_lost_at)
        .nullable("system_collapsed_at", v.system_collapsed_at)
        .nullable("root_cause", v.root_cause)
        .always("was_inevitable", v.was_inevitable)
        .always("recovery_window_existed", v.recovery_window_existed)
        .always("summary", v.summary)
        .close();
}

void put(std::string& out, const Intervention& v) {
    Members m(out);
    m.nullable("intervention_deadline", v.intervention_deadline)
        .always("recommended_path_open", v.recommended_path_open)
        .always("futures_on_best_path", v.futures_on_best_path)
        .nullable("highest_leverage_variable", v.highest_leverage_variable)
        .always("action", v.action)
        .close();
}

// The sections are plain values, so each is written as a full object; when there is no narrative,
// the result leaves out the whole member instead.
void put(std::string& out, const Narrative& v) {
    Members m(out);
    m.always("headline", v.headline)
        .always("pre_mortem", v.pre_mortem)
        .always("collapse_chronicle", v.collapse_chronicle)
        .always("post_mortem", v.post_mortem)
        .always("intervention", v.intervention)
        .close();
}

// The root object, where the absence rule of each section is decided: nullable for
// point_of_no_return, goal_reached_at, recommended_path, sensitivity_report and
// goal_point_of_no_return, omittable for the other optionals. A new field in EngineResult stays
// out of the report until it gets a line here.
void put(std::string& out, const EngineResult& v) {
    Members m(out);
    // The timeline is usually the bulk of the text and is written first, which is why the buffer
    // in write_report is sized by its length.
    m.always("timeline", v.timeline)
        .nullable("point_of_no_return", v.point_of_no_return)
        .nullable("goal_reached_at", v.goal_reached_at)
        .nullable("recommended_path", v.recommended_path)
        .always("is_approximate", v.is_approximate)
        .always("verdict", v.verdict)
        .always("recommendation", v.recommendation)
        .always("calculation_mode", v.calculation_mode)
        .always("trust_level", v.trust_level)
        .always("error_bounds", v.error_bounds)
        .always("alerts", v.alerts)
        .nullable("sensitivity_report", v.sensitivity_report)
        .omittable("impossibility_proof", v.impossibility_proof)
        .omittable("pareto_analysis", v.pareto_analysis)
        .omittable("multi_agent_analysis", v.multi_agent_analysis)
        .omittable("dominance_frontier", v.dominance_frontier)
        .omittable("critical_decisions", v.critical_decisions)
        .omittable("survival_policy", v.survival_policy)
        .omittable("dynamic_evolution", v.dynamic_evolution)
        .omittable("composition_analysis", v.composition_analysis)
        .omittable("monotonicity_report", v.monotonicity_report)
        .omittable("persistence_report", v.persistence_report)
        .omittable("collapse_rate_report", v.collapse_rate_report)
        .omittable("information_value_report", v.information_value_report)
        .always("goal_omega", v.goal_omega)
        .nullable("goal_point_of_no_return", v.goal_point_of_no_return)
        .always("pruned_futures", v.pruned_futures)
        .always("capacity_overflow", v.capacity_overflow)
        .always("dominance_pruned", v.dominance_pruned)
        .omittable("strategic_audit_log", v.strategic_audit_log)
        .omittable("search_optimization", v.search_optimization)
        .omittable("volume_metrics", v.volume_metrics)
        .always("epsilon_star", v.epsilon_star)
        .always("pi_trajectory", v.pi_trajectory)
        .always("phase_distribution", v.phase_distribution)
        .omittable("irreversibility_report", v.irreversibility_report)
        .omittable("conditional_reachability", v.conditional_reachability)
        .omittable("active_constraint_report", v.active_constraint_report)
        .omittable("narrative", v.narrative)
        .close();
}

}  // namespace

// The text is built in a local string and returned whole. Should a call inside throw, that string
// is destroyed during unwinding, so a caller never receives half a report.
std::string write_report(const EngineResult& result) {
    // A timeline step takes about a kilobyte, the rest of a small report a
    // few: one allocation for the common case.
    std::string out;
    // An estimate and not a limit: 10 steps reserve 8192 + 10240 = 18432 bytes. Larger reports
    // grow the string, and the two records with long key lists reserve again for themselves.
    out.reserve(8192 + result.timeline.size() * 1024);
    put(out, result);
    // The text ends with the closing brace of the root object; no newline is added, so a caller
    // that wants one has to append it.
    return out;
}

}  // namespace quorlin
