// The engine's report: plain value records, one field per JSON member, in the
// order the report writes them. Optional values are std::optional; whether an
// absent value is written as null or left out is the writer's business
// (report_writer.hpp). String-keyed maps are std::map, so they iterate in
// ascending byte order of their keys.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "report/modes.hpp"
#include "vibe/audit_sample.hpp"
#include "vibe/schema.hpp"

namespace quorlin {

using vibe::OmegaAbs;

// A text that many records list at once (every first move into one state
// lists that state's key): held once and shared, immutable.
class SharedText {
public:
    // Leaves text_ null, which str() reads as the empty text, so a default RankedTransition needs
    // no allocation for its state.
    SharedText() = default;
    // Takes the string by value and moves it into one shared const block. Copies of this object
    // then copy just the pointer, so 1000 moves into a state with a 200-byte key hold those 200
    // bytes once. Nothing can edit the text afterwards; assigning a new SharedText repoints that
    // one handle and leaves the others as they were.
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    // Lets a literal convert implicitly: going through std::string first would take two
    // user-defined conversions, which the language does not chain. The pointer must not be null,
    // since std::string is built from it.
    SharedText(const char* text) : SharedText(std::string(text)) {}
    // The reference points into the shared block, so it stays valid while some handle still holds
    // that block. For a null handle it refers to a static empty string, which lives until the
    // program ends.
    const std::string& str() const {
        static const std::string empty;
        return text_ ? *text_ : empty;
    }
    // Implicit so that code written for std::string keys accepts a SharedText too; reserve_keys in
    // the report writer uses it to measure both kinds of key with one cast.
    operator const std::string&() const { return str(); }
    // Compares by content and not by pointer, so two handles built separately from the same text
    // match the same string, and a null handle equals "".
    friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& out, const SharedText& t) { return out << t.str(); }

private:
    std::shared_ptr<const std::string> text_;
};

// ---------------------------------------------------------------------------
// Records filled by the pipeline and the timeline loop.

struct TimelineStep {
    // The number initialisers in these records give a field that nobody fills a fixed 0 or false
    // instead of an indeterminate value. The writer cannot tell such a zero from a computed one
    // and prints both alike.
    std::uint64_t t = 0;
    std::uint64_t future_width = 0;
    double omega_rel = 0.0;
    // Written as a nested object tagged with its kind, not as a bare number; a reader has to look
    // at "type" before expecting a "value". The same holds for goal_omega_abs.
    OmegaAbs omega_abs;
    double thickness = 0.0;
    double risk_spike = 0.0;
    double goal_distance = 0.0;
    bool is_on_recommended_path = false;
    double optionality = 0.0;
    double kappa = 0.0;
    double entropy = 0.0;
    OmegaAbs goal_omega_abs;
    double goal_entropy = 0.0;
    double confidence = 0.0;
    double epsilon = 0.0;
    // Absence is kept apart from an empty string: no value prints null, while a present empty
    // string prints "".
    std::optional<std::string> dominant_root_cause;  // null when absent
    std::string status;
    std::uint64_t active_constraints = 0;
    std::uint64_t local_dimension = 0;
    bool phase_transition = false;
    double minimum_collapse_perturbation = 0.0;
    double directional_margin = 0.0;
    double anisotropy_ratio = 0.0;
    double trajectory_pressure = 0.0;
    double cumulative_pressure = 0.0;
    double adversarial_pressure = 0.0;
    double reinforcement = 0.0;
    double coupling_loss = 0.0;
    bool is_pnr = false;
    std::uint64_t goal_future_width = 0;
    double contraction_rate = 0.0;
    double unified_collapse_risk = 0.0;
    std::string collapse_pattern;
    double anisotropy_velocity = 0.0;
    std::string phase_classification;
    double kappa_over_h = 0.0;
    double pi_net = 0.0;
    bool is_corridor = false;
};

// Absence has two forms in this record. An alert with none of its three optional texts still ends
// in "detail":null, but carries no "theorem" or "type" member at all.
struct Alert {
    std::string code;  // upper case, e.g. "CAPACITY_OVERFLOW"
    Severity severity = Severity::Info;
    std::string message;
    std::optional<std::string> detail;   // null when absent
    std::optional<std::string> theorem;  // left out when absent, e.g. "T24"
    std::optional<std::string> type;     // left out when absent, lower case
};

// Held by value in EngineResult, so the report has this object in each run, with zeros if it was
// never filled.
struct ErrorBounds {
    double epsilon = 0.0;
    double confidence = 0.0;
};

struct PhaseDistribution {
    std::uint64_t safe_steps = 0;
    std::uint64_t warning_steps = 0;
    std::uint64_t critical_steps = 0;
    std::uint64_t collapsed_steps = 0;
    double danger_fraction = 0.0;
};

// A default-built record is still a present path: it prints an empty "states" list and
// reaches_goal false. To report that there is no path, leave the optional in EngineResult empty.
struct RecommendedPath {
    std::vector<std::string> states;
    double bottleneck_future_width = 0.0;
    double total_cost = 0.0;
    bool reaches_goal = false;
    double optimality_gap = 0.0;
    double relative_gap = 0.0;
    double confidence_lower_bound = 0.0;
};

// The samples are a list of their own, and the writer does not compare its length with the totals;
// keeping them consistent is up to the code that fills the record.
struct StrategicAuditLog {
    std::uint64_t total_evaluated = 0;
    std::uint64_t total_pruned = 0;
    std::uint64_t theoretical_space = 0;
    std::uint64_t structurally_unreachable = 0;
    std::vector<vibe::AuditSample> samples;
};

struct DeadZone {
    std::string variable;
    double threshold = 0.0;
    // Named op because operator is a C++ keyword and cannot name a field; the writer puts the full
    // word back as the member name.
    std::string op;  // JSON member "operator"
    std::string impact;
};

struct SearchOptimization {
    std::vector<std::string> safe_corridors;
    std::vector<DeadZone> dead_zones;
    std::string compute_saving_estimate;
};

// ---------------------------------------------------------------------------
// Records of the post-timeline analyses.

struct SensitivityReport {
    // Being a std::map, it holds one count per name, and two runs with the same entries print them
    // in the same order however they were inserted.
    std::map<std::string, std::uint64_t> primary_culprits;
    double mean_thickness = 0.0;
    double peak_fragility = 0.0;
    double max_anisotropy = 0.0;
    std::uint64_t total_pruned = 0;
    std::map<std::string, double> variable_elasticity;
    double mean_contraction_rate = 0.0;
};

struct ImpossibilityProof {
    std::uint64_t omega_before = 0;
    std::uint64_t omega_after = 0;
    std::uint64_t collapse_step = 0;
    // Tested separately from dominant_constraint, so a proof may carry either one, both or
    // neither.
    std::optional<std::string> closing_state;        // left out when absent
    std::optional<std::string> dominant_constraint;  // left out when absent
    bool reproducible = false;
    bool structural_sink = false;
};

// Resource names and budget are separate vectors whose order is kept as filled. Nothing here
// forces their lengths to agree.
struct ParetoAnalysis {
    std::vector<std::string> resource_order;
    std::vector<double> budget;
    bool scalar_reducible = false;
    // A present but empty vector prints as [], which differs from an absent one that prints
    // nothing. Set the optional only when there is a direction to report.
    std::optional<std::vector<double>> scalar_direction;  // left out when absent
    std::vector<std::string> reachable_states;
};

struct AgentReport {
    std::string agent_id;
    std::uint64_t solo_optionality = 0;
    std::uint64_t conditional_optionality = 0;
    // Unsigned, so it cannot hold a negative difference: a solo count of 3 minus a conditional
    // count of 5 would wrap to 18446744073709551614. Code that fills it by subtraction must order
    // or clamp the two first.
    std::uint64_t optionality_loss = 0;
    std::vector<std::string> interfering_agents;
};

struct CompetitiveAnalysis {
    double kappa_unperturbed = 0.0;
    double kappa_competitive_bound = 0.0;
    double adversarial_premium = 0.0;
    double tau_star = 0.0;
    std::vector<double> chebyshev_center;
    double chebyshev_radius = 0.0;
};

struct NashEquilibrium {
    bool converged = false;
    std::uint64_t iterations = 0;
    std::vector<std::uint64_t> agent_optionalities;
    std::uint64_t nash_optionality_sum = 0;
    double cooperation_deficit = 0.0;
};

struct SystemAllocation {
    std::string name;
    double tau_star = 0.0;
    double kappa_base = 0.0;
    double attack_budget_assigned = 0.0;
    double kappa_with_attack = 0.0;
    bool survives = false;
};

struct AdversarialAllocation {
    std::vector<SystemAllocation> system_allocations;
    std::uint64_t collapsed_count = 0;
    double total_kappa_post_attack = 0.0;
    double pi_unified = 0.0;
    double attacker_budget_used = 0.0;
    double attacker_budget_remaining = 0.0;
};

// With no optional part filled the whole record prints as {"reports":[]}: the list is written even
// when empty, while the three analyses vanish.
struct MultiAgentAnalysis {
    std::vector<AgentReport> reports;
    std::optional<CompetitiveAnalysis> competitive;               // left out when absent
    std::optional<NashEquilibrium> nash_equilibrium;              // left out when absent
    std::optional<AdversarialAllocation> adversarial_allocation;  // left out when absent
};

// The three best_ members are independent optionals. With an empty frontier and none of them set,
// the record prints as {"frontier_size":0}.
struct DominanceFrontier {
    std::uint64_t frontier_size = 0;
    std::optional<std::string> best_state;  // left out when absent
    std::optional<double> best_cost;        // left out when absent
    std::optional<double> best_optionality; // left out when absent
};

// The numeric values are indexes into TRANSITION_STATUS_TEXTS, so a new status needs its text at
// the same position. RobustlySafe is 1 and picks "robustly_safe".
enum class TransitionStatus : std::uint8_t { RobustlyCritical = 0, RobustlySafe = 1, Uncertain = 2 };
inline constexpr std::array<std::string_view, 3> TRANSITION_STATUS_TEXTS{
    "robustly_critical", "robustly_safe", "uncertain"};
// The array index is not checked, so s must be one of the named enumerators; a value cast from 3
// or more would read past the table.
constexpr std::string_view to_text(TransitionStatus s) {
    return TRANSITION_STATUS_TEXTS[static_cast<std::size_t>(s)];
}

struct RankedTransition {
    SharedText state;
    double kappa = 0.0;
    double impact_ratio = 0.0;
    // Set explicitly because the zero value of the enum is RobustlyCritical: without this
    // initialiser, a value-initialised record would claim a firm result instead of an open one.
    TransitionStatus status = TransitionStatus::Uncertain;
};

struct CriticalDecisions {
    double epsilon = 0.0;
    double current_entropy = 0.0;
    double optimal_threshold = 0.0;
    // Written in the order held here; the writer does not sort, so any ranking must be done before
    // the record is handed over.
    std::vector<RankedTransition> ranked_transitions;
};

// The writer looks at the two optional corridor members alone and never at is_corridor_trap, so
// the code that fills the record has to keep the flag and the details in step.
struct SurvivalPolicy {
    std::string regime;
    std::string recommended_posture;
    bool keep_centered = false;
    bool diversify_actions = false;
    bool add_resources = false;
    bool is_corridor_trap = false;
    double optimal_threshold = 0.0;
    std::optional<std::string> corridor_trap_severity;  // left out when absent
    std::optional<double> corridor_sample_blowup;       // left out when absent
};

struct DynamicEvolution {
    std::uint64_t discovery_count = 0;
    std::uint64_t total_new_states = 0;
    std::uint64_t total_new_edges = 0;
    bool persistence_valid = false;
    std::uint64_t discovery_regret = 0;
    double discovery_regret_bound = 0.0;
};

struct CompositionAnalysis {
    std::vector<std::string> subsystem_names;
    double volume_product = 0.0;
    double min_thickness = 0.0;
    double coupling_loss = 0.0;
    bool is_pnr = false;
    std::uint64_t goal_future_width = 0;
    double goal_entropy = 0.0;
};

struct MonotonicityReport {
    bool optionality_non_increasing = false;
    std::uint64_t monotonicity_violation_count = 0;
    std::uint64_t phase_transition_count = 0;
};

struct PersistenceReport {
    bool point_of_no_return_crossed = false;
    bool collapse_is_persistent = false;
    // Optional because 0 is a usable value: a collapse at 0 prints "collapsed_at":0, whereas no
    // collapse leaves the member out. Test has_value() and not the number.
    std::optional<std::uint64_t> collapsed_at;  // left out when absent
};

struct CollapseRateReport {
    double total_collapse_bits = 0.0;
    double peak_kappa = 0.0;
    bool terminal_collapse = false;
    double goal_omega_density = 0.0;
    double goal_omega_contraction_rate = 0.0;
};

struct InformationValueReport {
    double entropy_start = 0.0;
    double entropy_end = 0.0;
    double net_information_value = 0.0;
    bool path_independent = false;
};

struct IrreversibilityReport {
    std::uint64_t unreachable_goal_count = 0;
    bool irreversibility_detected = false;
    // Unlike collapsed_at in PersistenceReport, absence is shown here as null, so a reader always
    // finds the member.
    std::optional<std::uint64_t> first_loss_at;  // null when absent
};

struct ConditionalReachability {
    std::map<std::string, double> constraint_binding_frequency;
    std::vector<std::string> dominant_constraints;
    double estimated_omega_reduction = 0.0;
};

struct ActiveConstraintReport {
    // Prints as an object of number lists, such as {"a":[0,2],"b":[]}. An entry whose list is
    // empty still appears, so leave the key out if it should not be listed.
    std::map<std::string, std::vector<std::uint64_t>> binding_at;
    std::uint64_t total_binding_events = 0;
    std::optional<std::string> most_frequent_binding;  // null when absent
};

// ---------------------------------------------------------------------------
// The narrative. Its optional members are all written as null when absent.

struct PreMortem {
    std::uint64_t initial_futures = 0;
    double capacity_utilization_pct = 0.0;
    std::vector<std::string> dominant_variables;
    std::uint64_t binding_constraints_at_start = 0;
    std::string summary;
};

struct CollapseChronicle {
    std::optional<std::uint64_t> first_warning_at;
    std::optional<std::uint64_t> first_critical_at;
    std::optional<std::string> primary_driver;
    std::string trajectory;
    double corridor_narrowing_rate = 0.0;
    std::optional<std::uint64_t> steps_until_corridor_trap;
    std::string summary;
};

struct PostMortem {
    std::optional<std::uint64_t> goal_lost_at;
    std::optional<std::uint64_t> system_collapsed_at;
    std::optional<std::string> root_cause;
    bool was_inevitable = false;
    bool recovery_window_existed = false;
    std::string summary;
};

struct Intervention {
    std::optional<std::uint64_t> intervention_deadline;
    bool recommended_path_open = false;
    double futures_on_best_path = 0.0;
    std::optional<std::string> highest_leverage_variable;
    std::string action;
};

// The four sections are held by value, so a narrative that is present always carries all of them,
// even those left at their defaults.
struct Narrative {
    std::string headline;
    PreMortem pre_mortem;
    CollapseChronicle collapse_chronicle;
    PostMortem post_mortem;
    Intervention intervention;
};

// ---------------------------------------------------------------------------
// The whole answer of one run. Comments give the rule for absent values.

struct EngineResult {
    // One record per step, written in vector order. The writer also takes the length of this list
    // to size its output buffer.
    std::vector<TimelineStep> timeline;
    std::optional<std::uint64_t> point_of_no_return;      // null
    std::optional<std::uint64_t> goal_reached_at;         // null
    std::optional<RecommendedPath> recommended_path;      // null (never filled)
    bool is_approximate = false;
    std::string verdict;
    std::string recommendation;
    // The defaults here and in trust_level are "Discrete" and "High", so a run that should be
    // trusted less must lower the level itself; an untouched result reports full trust.
    CalculationMode calculation_mode = CalculationMode::Discrete;
    TrustLevel trust_level = TrustLevel::High;
    ErrorBounds error_bounds;
    std::vector<Alert> alerts;
    std::optional<SensitivityReport> sensitivity_report;  // null
    // From here to information_value_report an absent analysis leaves no trace in the report,
    // while sensitivity_report above it prints null. The type is std::optional in both cases, so
    // the difference lies solely in the call the writer makes.
    std::optional<ImpossibilityProof> impossibility_proof;
    std::optional<ParetoAnalysis> pareto_analysis;
    std::optional<MultiAgentAnalysis> multi_agent_analysis;
    std::optional<DominanceFrontier> dominance_frontier;
    std::optional<CriticalDecisions> critical_decisions;
    std::optional<SurvivalPolicy> survival_policy;
    std::optional<DynamicEvolution> dynamic_evolution;
    std::optional<CompositionAnalysis> composition_analysis;
    std::optional<MonotonicityReport> monotonicity_report;
    std::optional<PersistenceReport> persistence_report;
    std::optional<CollapseRateReport> collapse_rate_report;
    std::optional<InformationValueReport> information_value_report;
    std::uint64_t goal_omega = 0;
    std::optional<std::uint64_t> goal_point_of_no_return;  // null
    std::uint64_t pruned_futures = 0;
    std::uint64_t capacity_overflow = 0;
    std::uint64_t dominance_pruned = 0;
    // This and the two records after it are left out when absent, but the plain counters above
    // them are always written.
    std::optional<StrategicAuditLog> strategic_audit_log;
    std::optional<SearchOptimization> search_optimization;
    std::optional<vibe::VolumeMetrics> volume_metrics;
    double epsilon_star = 0.0;
    double pi_trajectory = 0.0;
    PhaseDistribution phase_distribution;
    std::optional<IrreversibilityReport> irreversibility_report;
    std::optional<ConditionalReachability> conditional_reachability;
    std::optional<ActiveConstraintReport> active_constraint_report;
    std::optional<Narrative> narrative;
};

}  // namespace quorlin
