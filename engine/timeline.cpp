/*
 * Walks the horizon step by step and turns each step's future count into pressure, risk, geometry
 * and status figures. The count comes first, because the goal count, the information loss and the
 * ratios are built on it; the geometry is then measured at the step's trajectory point, and the
 * status tests combine both. Loss, pattern, anisotropy velocity and phase transition compare with
 * the previous step, so steps must run in order and the carried values change only at the end of
 * an iteration. The helpers ahead of the loop replace undefined ratios and logarithms with fixed
 * values.
 */
#include "timeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/saturate.hpp"

namespace quorlin {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double ACTIVE_SLACK = 1e-6;
// Serves both as the cap on the risk and as the answer when the risk is undefined.
constexpr double MAX_COLLAPSE_RISK = 10'000.0;
constexpr double TERMINAL_KAPPA = 1e12;
constexpr double CLIPPED_KAPPA_OVER_H = 999.0;
constexpr double PATTERN_MARGIN = 0.1;
constexpr double CORRIDOR_ANISOTROPY = 10.0;
constexpr double CRITICAL_ANISOTROPY = 50.0;
constexpr double MAX_LOSS_BITS = 10.0;
constexpr double MAX_PRESSURE = 100.0;

// A zero horizon has the single step 0, which counts as no progress instead of 0 / 0.
double progress(std::uint64_t t, std::uint64_t horizon) {
    return horizon == 0 ? 0.0 : static_cast<double>(t) / static_cast<double>(horizon);
}

// Counts of 0 and 1 both give 0, so entropy alone cannot tell a collapsed step from one with a
// single future.
double log2_or_zero(std::uint64_t v) { return v == 0 ? 0.0 : std::log2(static_cast<double>(v)); }

// Bits of information lost from the previous count to this one.
double information_loss(double previous, double current) {
    // Tested before the current count, so going from 0 to 0 loses nothing rather than an infinite
    // amount. A fall from 8 to 2 loses 2 bits, and growth is floored at 0.
    if (previous == 0.0) return 0.0;
    if (current == 0.0) return INF;
    return std::fmax(std::log2(previous) - std::log2(current), 0.0);
}

// Computes direction_norm / (theta · distance): theta 0.5, distance 4 and norm 1 give 0.5. A zero
// or non-finite distance makes k infinite, which ends at the cap for any finite theta above the
// threshold; an infinite theta then yields 0 · inf = NaN, also mapped to the cap.
double collapse_risk(double theta, double distance, double direction_norm) {
    if (theta <= 1e-9) return MAX_COLLAPSE_RISK;
    const double k = (std::isfinite(distance) && distance != 0.0) ? direction_norm / distance : INF;
    const double product = (1.0 / theta) * k;
    // Must precede std::min, which would hand a NaN first argument straight back.
    if (std::isnan(product)) return MAX_COLLAPSE_RISK;
    const double risk = std::min(product, MAX_COLLAPSE_RISK);
    return risk == -INF ? 0.0 : risk;
}

struct Kappa {
    double kappa;
    const char* pattern;
};

// Labels the loss against the previous kappa with a dead band of 0.1: 2.05 after 2.0 is stable,
// 2.2 is accelerating. An infinite loss is stored as the finite TERMINAL_KAPPA, so a following
// step that stays at zero futures reads as decelerating.
Kappa kappa_of(double bits, double previous) {
    if (std::isinf(bits)) return {TERMINAL_KAPPA, "terminal"};
    if (bits >= TERMINAL_KAPPA) return {bits, "terminal"};
    if (previous <= 0.0 && bits <= 0.0) return {bits, "stable"};
    if (bits > previous + PATTERN_MARGIN) return {bits, "accelerating"};
    if (bits < previous - PATTERN_MARGIN) return {bits, "decelerating"};
    return {bits, "stable"};
}

// Falling from 8 futures to 1 gives kappa 3 over entropy 0, an infinite ratio reported as 999.
// Large finite ratios pass unchanged.
double kappa_over_entropy(double kappa, double entropy) {
    const double r = entropy > 1e-10 ? kappa / entropy : (kappa > 0.0 ? INF : 0.0);
    return std::isinf(r) ? CLIPPED_KAPPA_OVER_H : r;
}

bool is_discovery_step(const std::optional<vibe::TheoremInputs>& theorem, std::uint64_t t) {
    if (!theorem) return false;
    return std::any_of(theorem->discovery_events.begin(), theorem->discovery_events.end(),
                       [t](const vibe::DiscoveryEventInput& e) { return e.time == t; });
}

bool attacker_consumes(const vibe::TheoremInputs& theorem, const std::string& name) {
    for (const auto& agent : theorem.agents) {
        if (agent.role != vibe::AgentRole::Attacker) continue;
        if (std::find(agent.consumed_states.begin(), agent.consumed_states.end(), name) !=
            agent.consumed_states.end())
            return true;
    }
    return false;
}

// The defaults are what a counted or linearly decayed step reports; only the Monte Carlo branch
// overwrites the trust figures.
struct StepCount {
    std::uint64_t omega = 0;
    double epsilon = 0.0;
    double confidence = 1.0;
    TrustLevel trust = TrustLevel::High;
};

}  // namespace

// For a finite budget and horizon 10, step 3 gives 0.7 and the last step 0.
double linear_decay_factor(std::uint64_t t, std::uint64_t horizon, double budget) {
    if (!std::isfinite(budget) || t == 0) return 1.0;
    return std::max(1.0 - progress(t, horizon), 0.0);
}

double step_budget(std::uint64_t t, std::uint64_t horizon, double budget) {
    // An infinite budget stays infinite (and keeps its sign): inf · 0 at the
    // last step would otherwise be NaN.
    if (std::isinf(budget)) return budget;
    // A budget of 20 over horizon 10 leaves 12 at step 4 and 0 at step 10.
    return budget * (1.0 - progress(t, horizon));
}

// Considers only faces nearly aligned with an axis by their coefficient, and measures the distance
// from the centre to each. The slack is negative when the centre lies outside a face, so a
// violated face wins over a satisfied one. The strict comparison keeps the earlier axis on ties.
std::optional<std::string> dominant_root_cause(const approx::Geometry& geometry) {
    const auto& c = geometry.centre;
    std::optional<double> best;
    std::optional<std::size_t> axis;
    for (std::size_t j = 0; j < geometry.dimensions.size(); ++j) {
        for (const auto& h : geometry.polytope.half_spaces) {
            // The negated test also skips NaN coefficients, and passing it means h.a is not the
            // zero vector, so the division by its norm has a nonzero divisor.
            if (j >= h.a.size() || !(std::fabs(h.a[j]) > 0.9)) continue;
            const double slack = (h.b - approx::dot(h.a, c)) / approx::norm(h.a);
            if (std::isnan(slack)) continue;
            if (!best || slack < *best) {
                best = slack;
                axis = j;
            }
        }
    }
    if (!axis) return std::nullopt;
    return geometry.dimensions[*axis];
}

// Calls count only for t > 0 without a model and off the large-graph path, so count may be empty
// in other runs. Either hook may be empty too.
TimelineOutcome run_timeline(const TimelineInputs& in, const approx::Geometry& geometry,
                             const std::optional<vibe::TheoremInputs>& theorem,
                             const approx::MonteCarloModel* monte_carlo, const FutureCounter& count,
                             const TimelineHooks& hooks) {
    TimelineOutcome out;
    out.goal_reached_at = in.goal_reached_at;
    out.trust_level = in.trust_level;
    out.epsilon = in.epsilon;
    out.confidence = in.confidence;

    const std::uint64_t horizon = in.horizon;
    const std::size_t n = geometry.dimensions.size();
    const auto& polytope = geometry.polytope;
    const auto& u = geometry.direction;
    const double u_norm = approx::norm(u);
    const double omega0 = static_cast<double>(in.omega0);
    const double goal0 = static_cast<double>(in.goal0);
    // Chooses between scaling goal0 by the step's share of omega0 and applying the linear decay to
    // goal0 directly.
    const bool count_goals_by_ratio = in.mode == CalculationMode::Continuous || !in.large_graph;
    const std::optional<std::string> root_cause = n > 0 ? dominant_root_cause(geometry) : std::nullopt;

    double previous_omega = omega0;
    double previous_kappa = 0.0;
    double previous_anisotropy = 0.0;
    std::uint64_t previous_active = 0;
    double cumulative_pressure = 0.0;

    // The estimate depends on the model alone, so every step shares one.
    const approx::VolumeEstimate volume = monte_carlo ? approx::estimate_volume(*monte_carlo) : approx::VolumeEstimate{};

    // The cap keeps a huge horizon from demanding all its memory up front; the vector still grows
    // past it.
    out.steps.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(horizon, 1'000'000)) + 1);
    // The exit test sits at the bottom, so the last step is processed before leaving and t never
    // has to pass horizon, which could wrap at the largest 64-bit value.
    for (std::uint64_t t = 0;; ++t) {
        if (hooks.on_start) hooks.on_start(t);
        const std::vector<double> point = approx::trajectory_point(geometry, t, horizon, in.budget);

        // Futures of this step, with this step's own trust figures.
        StepCount c;
        const double f = linear_decay_factor(t, horizon, in.budget);
        if (monte_carlo) {
            const approx::VolumeEstimate& e = volume;
            c = {to_u64(e.omega), e.epsilon, e.confidence, e.trust};
        } else if (in.large_graph) {
            c.omega = round_to_u64(f * omega0);
        } else {
            c.omega = t == 0 ? in.omega0 : count(t, step_budget(t, horizon, in.budget));
        }
        const double omega = static_cast<double>(c.omega);

        TimelineStep s;
        s.t = t;
        s.future_width = c.omega;

        // Goal futures.
        s.goal_future_width = count_goals_by_ratio ? to_u64(std::ceil(omega / std::fmax(omega0, 1.0) * goal0))
                                                   : round_to_u64(f * goal0);
        // Only the first such step is recorded, and none on a large graph.
        if (s.goal_future_width == 0 && !in.large_graph && !out.goal_point_of_no_return)
            out.goal_point_of_no_return = t;

        // The run's trust only ever gets worse.
        out.trust_level = worse(out.trust_level, c.trust);
        out.epsilon = std::fmax(out.epsilon, c.epsilon);
        out.confidence = std::fmin(out.confidence, c.confidence);

        // The symbolic value goes into the recorded series only; the step's own fields keep using
        // omega. Steps past the end of the symbolic series fall back to omega as well.
        const double series_value = (in.mode == CalculationMode::Symbolic && t < in.symbolic_omega.size())
                                        ? static_cast<double>(in.symbolic_omega[t])
                                        : omega;
        const std::uint8_t tag =
            is_discovery_step(theorem, t) ? DISCOVERY_TAG : static_cast<std::uint8_t>(c.trust);
        out.omega_series.push_back({t, series_value, tag});

        const double bits = information_loss(previous_omega, omega);

        // Ratios and simple fields.
        const double ratio = in.omega0 == 0 ? 0.0 : omega / omega0;
        s.optionality = omega;
        s.omega_rel = omega / in.total_possible_states;
        s.omega_abs = in.bounded ? OmegaAbs::defined(s.omega_rel * in.total_box_volume) : OmegaAbs::unbounded();
        s.goal_omega_abs =
            in.bounded
                ? OmegaAbs::defined(static_cast<double>(s.goal_future_width) / in.total_possible_states *
                                    in.total_box_volume)
                : OmegaAbs::unbounded();
        s.thickness = std::isfinite(geometry.theta0) ? std::max(geometry.theta0 * ratio, 0.0) : ratio;
        // With kappa0 = 3, a loss of 2 bits gives 6. The loss is capped at 10 bits and the result
        // at 100. An infinite loss, the drop to zero futures, adds no pressure; that step shows up
        // through kappa and the status instead.
        s.trajectory_pressure =
            (bits > 0.0 && std::isfinite(bits)) ? std::min(geometry.kappa0 * std::min(bits, MAX_LOSS_BITS), MAX_PRESSURE)
                                                : 0.0;
        s.risk_spike = s.trajectory_pressure;
        cumulative_pressure += s.trajectory_pressure;
        s.cumulative_pressure = cumulative_pressure;
        s.goal_distance = in.goal_progress;
        s.entropy = log2_or_zero(c.omega);
        s.goal_entropy = log2_or_zero(s.goal_future_width);
        s.contraction_rate = omega - previous_omega;
        s.is_on_recommended_path = false;

        // Geometry at the drifting point.
        s.minimum_collapse_perturbation = approx::min_slack(polytope, point);
        s.directional_margin = approx::ray_distance(polytope, point, u);
        const std::vector<double> slacks = approx::normalized_slacks(polytope, point);
        s.active_constraints = static_cast<std::uint64_t>(
            std::count_if(slacks.begin(), slacks.end(), [](double v) { return v <= ACTIVE_SLACK; }));
        // The min prevents unsigned wraparound when more constraints than dimensions are active: n
        // = 3 with 5 active gives 0.
        s.local_dimension = n - std::min<std::uint64_t>(n, s.active_constraints);
        // Step 0 is excluded because previous_active starts at 0, so constraints active from the
        // outset would look new.
        s.phase_transition = t > 0 && s.active_constraints > previous_active;
        s.unified_collapse_risk =
            collapse_risk(approx::orthogonal_thickness(polytope, point, u), s.directional_margin, u_norm);
        const double anisotropy = approx::anisotropy_at(polytope, point);
        // The step stores 0 for a non-finite ratio, while the raw value still feeds the status
        // test and the run's maximum.
        s.anisotropy_ratio = std::isfinite(anisotropy) ? anisotropy : 0.0;
        s.anisotropy_velocity = s.anisotropy_ratio - previous_anisotropy;
        s.is_corridor = s.anisotropy_ratio > CORRIDOR_ANISOTROPY;

        // Rate of collapse.
        const Kappa k = kappa_of(bits, previous_kappa);
        s.kappa = k.kappa;
        s.collapse_pattern = k.pattern;
        s.kappa_over_h = kappa_over_entropy(s.kappa, s.entropy);

        // Points of no return and the goal.
        if (c.omega == 0 && !out.point_of_no_return) {
            s.is_pnr = true;
            out.point_of_no_return = t;
            out.closing_state = in.initial_key;
        }
        if (!out.goal_reached_at && in.goal_progress >= 1.0) out.goal_reached_at = t;

        // Status and phase.
        const std::uint64_t near_full = std::max<std::uint64_t>(n, 1) - 1;
        const bool roomy = s.minimum_collapse_perturbation > std::max(s.thickness, 1e-6) && s.active_constraints == 0;
        // The first match wins. Zero futures must be tested before zero goal futures, since an
        // empty step normally has no goal futures either and would otherwise read as
        // goal_collapse.
        if (c.omega == 0) {
            s.status = "collapsed";
        } else if (s.goal_future_width == 0) {
            s.status = "goal_collapse";
        } else if (s.local_dimension == 0 || (anisotropy > CRITICAL_ANISOTROPY && s.active_constraints >= near_full)) {
            s.status = "critical";
        } else if (roomy) {
            s.status = "safe";
        } else {
            s.status = "narrowing";
        }
        // The phase ignores the goal count, so a step whose status is goal_collapse can still be
        // classified Safe, Warning or Critical.
        if (c.omega == 0) {
            s.phase_classification = "Collapsed";
        } else if (s.local_dimension == 0 ||
                   (s.anisotropy_ratio > CRITICAL_ANISOTROPY && s.active_constraints >= near_full)) {
            s.phase_classification = "Critical";
        } else if (roomy) {
            s.phase_classification = "Safe";
        } else {
            s.phase_classification = "Warning";
        }

        // The root cause is fixed before the loop, so the tally holds at most one name, counting
        // the steps with fewer futures than omega0.
        if (c.omega < in.omega0 && n > 0 && root_cause) {
            s.dominant_root_cause = root_cause;
            ++out.root_cause_tally[*root_cause];
        }

        // Reinforcement, coupling and adversarial pressure.
        if (theorem && theorem->reinforcement_beta)
            s.reinforcement = s.thickness * *theorem->reinforcement_beta;
        else
            s.reinforcement = std::min(s.minimum_collapse_perturbation, s.thickness);
        // The step's pressure goes to one side only, so pi_net never counts it twice. With
        // pressure 6, coupling_gamma 0.5 and reinforcement 1, the coupling case gives 3 + 0 - 1 =
        // 2.
        if (theorem && s.dominant_root_cause && attacker_consumes(*theorem, *s.dominant_root_cause)) {
            s.adversarial_pressure = s.trajectory_pressure;
            s.coupling_loss = 0.0;
        } else if (theorem) {
            s.adversarial_pressure = 0.0;
            s.coupling_loss = s.trajectory_pressure * theorem->coupling_gamma.value_or(1.0);
        } else {
            s.adversarial_pressure = 0.0;
            s.coupling_loss = s.trajectory_pressure;
        }
        s.pi_net = s.coupling_loss + s.adversarial_pressure - s.reinforcement;

        s.confidence = c.confidence;
        s.epsilon = c.epsilon;

        // Loop state and running figures.
        previous_omega = omega;
        previous_kappa = s.kappa;
        previous_anisotropy = s.anisotropy_ratio;
        previous_active = s.active_constraints;
        out.thickness_sum += s.thickness;
        // fmax drops a NaN but lets infinity through.
        out.max_anisotropy = std::fmax(out.max_anisotropy, anisotropy);
        out.max_trajectory_pressure = std::fmax(out.max_trajectory_pressure, s.trajectory_pressure);
        // The differences telescope: up to rounding, the sum ends as the last count minus omega0.
        out.contraction_rate_sum += s.contraction_rate;
        // Moves s away, so the sums above have to read it first.
        out.steps.push_back(std::move(s));

        if (hooks.on_done) hooks.on_done(t);
        if (t == horizon) break;
    }
    return out;
}

}  // namespace quorlin
