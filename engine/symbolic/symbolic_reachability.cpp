/*
 * Estimates which states a schema can reach by pushing one zonotope, a centre plus generator
 * vectors, through the time horizon. Each step takes the centre shifts of the transitions and the
 * enabled actions, widens the zonotope to span them, reduces its order and applies the variable
 * bounds. On the way the run notes when the goal first becomes possible, whether the centre itself
 * meets it, and how many grid levels the hull spans. The last hull is then cut with the goal box
 * to get the goal fraction and the Ω estimate. Vectors and bounds share the order of the schema's
 * variables, which the name index maps to positions.
 */
#include "symbolic/symbolic_reachability.hpp"

#include "common/cancellation.hpp"
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/saturate.hpp"
#include "symbolic/zonotope.hpp"
#include "vibe/conditions.hpp"
#include "vibe/effects.hpp"

namespace quorlin::symbolic {

namespace {

using vibe::ComparisonOperator;
using vibe::EffectOp;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double LARGEST = std::numeric_limits<double>::max();
constexpr double CENTRE_EQ_TOLERANCE = 1e-9;
constexpr double EMPTY_GOAL_SLACK = 1e-9;
constexpr double UNBOUNDED_LEVELS = 100.0;

// max(ceil(width / step) + 1, 1), NaN counting as 1.
double level_count(double width, double step) { return std::fmax(std::ceil(width / step) + 1.0, 1.0); }

// Maps a variable name to its position in iteration order, the order in which Propagation fills
// its own vectors; the two must stay in step. The keys are views, not copies, so the schema's
// names must outlive the index.
struct VariableIndex {
    std::unordered_map<std::string_view, std::size_t> positions;

    explicit VariableIndex(const vibe::VibeSchema& schema) {
        std::size_t i = 0;
        for (const auto& [name, v] : schema.variables) positions.emplace(name, i++);
    }
    std::optional<std::size_t> find(std::string_view name) const {
        const auto it = positions.find(name);
        if (it == positions.end()) return std::nullopt;
        return it->second;
    }
};

// A goal condition may hold somewhere in the hull.
bool goal_may_hold(ComparisonOperator op, Interval h, double v) {
    switch (op) {
        case ComparisonOperator::Eq: return h.lo <= v && v <= h.hi;
        // Strict operators need strict tests at the hull's edge: for a hull of [2, 5], a goal of >
        // 5 is ruled out while >= 5 may still hold.
        case ComparisonOperator::Gt: return v < h.hi;
        case ComparisonOperator::Gte: return v <= h.hi;
        case ComparisonOperator::Lt: return h.lo < v;
        case ComparisonOperator::Lte: return h.lo <= v;
    }
    return false;
}

// A goal condition holds at the centre.
bool goal_holds_at(ComparisonOperator op, double c, double v) {
    switch (op) {
        // Equality allows a small tolerance, as repeated floating-point updates may leave the
        // centre a rounding error away from the goal value.
        case ComparisonOperator::Eq: return std::fabs(c - v) < CENTRE_EQ_TOLERANCE;
        case ComparisonOperator::Gt: return c > v;
        case ComparisonOperator::Lt: return c < v;
        case ComparisonOperator::Gte: return c >= v;
        case ComparisonOperator::Lte: return c <= v;
    }
    return false;
}

// Carries one run over one schema. It keeps a reference and pointers into that schema, which must
// stay alive and unchanged meanwhile, and the midpoint flag is not reset between runs.
class Propagation {
public:
    explicit Propagation(const vibe::VibeSchema& schema) : schema_(schema), index_(schema) {
        for (const auto& [name, v] : schema.variables) {
            variables_.push_back(&v);
            effect_bounds_.push_back({v.min.value_or(-INF), v.max.value_or(INF)});
            // Every variable gets an entry, empty when it has no bound at all, so that positions
            // match the other vectors. If just one bound is missing, the largest finite double
            // stands in for it.
            if (v.min || v.max)
                step_bounds_.emplace_back(Interval{v.min.value_or(-LARGEST), v.max.value_or(LARGEST)});
            else
                step_bounds_.emplace_back(std::nullopt);
        }
        for (const vibe::TransitionDefinition& tr : schema.transitions) transitions_.push_back(&tr);
        // Order matters because a later transition sees the centre left by an earlier one. Lower
        // priority numbers go first, and the stable sort leaves entries equal in both priority and
        // name in schema order.
        std::stable_sort(transitions_.begin(), transitions_.end(), [](const auto* a, const auto* b) {
            if (a->priority != b->priority) return a->priority < b->priority;
            return a->name < b->name;
        });
    }

    SymbolicEstimate run() {
        SymbolicEstimate est;
        const std::uint64_t horizon = schema_.time.horizon;
        const auto& conditions = schema_.goal.conditions;
        Zonotope z = initial();
        // The checks come before the step, so t = 0 examines the initial point and the series gets
        // horizon + 1 entries. Leaving in the middle of the body avoids a needless last step, and
        // a horizon of 0 still yields one entry.
        for (std::uint64_t t = 0;; ++t) {
            poll_cancellation();
            if (!est.reached_at && goal_may_hold_in(z)) est.reached_at = t;
            if (!est.center_path_witness && goal_holds_at_centre(z)) est.center_path_witness = true;
            est.omega_series.push_back(hull_count(z));
            if (t == horizon) break;
            // Spreading adds generators, so the order is reduced in each step before the bounds
            // are applied. The norms removed by the reductions add up to the reported Hausdorff
            // bound, which stays at its starting value if none was needed.
            Reduction r = reduce_order(spread(z, t));
            if (r.reduced) {
                ++est.order_reductions;
                est.hausdorff_bound += r.removed_norm;
            }
            z = apply_bounds(std::move(r.zonotope), step_bounds_);
        }
        // Turns the series into a running minimum, so it never rises: counts of 10, 6, 8 become
        // 10, 6, 6.
        for (std::size_t k = 1; k < est.omega_series.size(); ++k)
            est.omega_series[k] = std::min(est.omega_series[k], est.omega_series[k - 1]);
        // Read after the loop, since evaluating effects during the steps is what sets the flag.
        est.midpoint_approximated = midpoint_;
        goal_estimate(z, conditions, est);
        return est;
    }

private:
    Zonotope initial() const {
        Vector c;
        // An initial value that has no double form starts at 0.
        for (const auto* v : variables_) c.push_back(v->initial.as_double().value_or(0.0));
        return Zonotope::point(std::move(c));
    }

    bool goal_may_hold_in(const Zonotope& z) const {
        for (const vibe::GoalCondition& g : schema_.goal.conditions) {
            const auto i = index_.find(g.variable);
            // All conditions must be possible, each judged on its own axis of the hull. A
            // condition on an unknown variable fails the goal, while a goal without conditions
            // holds from step 0.
            if (!i || !goal_may_hold(g.op, z.hull(*i), g.value)) return false;
        }
        return true;
    }

    bool goal_holds_at_centre(const Zonotope& z) const {
        for (const vibe::GoalCondition& g : schema_.goal.conditions) {
            const auto i = index_.find(g.variable);
            if (!i || !goal_holds_at(g.op, z.center[*i], g.value)) return false;
        }
        return true;
    }

    std::uint64_t hull_count(const Zonotope& z) const {
        double product = 1.0;
        for (std::size_t i = 0; i < variables_.size(); ++i) {
            const Interval h = z.hull(i);
            // The product is kept in doubles, which cannot wrap, and is rounded only at the end.
            // Widths 4 and 0 with step 1 give 5 * 1 = 5 levels.
            product *= level_count(h.hi - h.lo, variables_[i]->discretization);
        }
        return round_to_u64(product);
    }

    // One clause of a precondition or a transition condition.
    bool may_hold(const Zonotope& z, std::string_view text) const {
        const auto tokens = vibe::split_whitespace(text, 4);
        // A clause needs exactly three whitespace-separated tokens: name, operator, number. Thus
        // "x > 3" is read but "x>3" is not, and any other shape counts as false unless it is
        // exactly "true".
        if (tokens.size() != 3) return text == "true";
        const auto i = index_.find(tokens[0]);
        const auto v = vibe::parse_number(tokens[2]);
        if (!i || !v) return false;
        const Interval h = z.hull(*i);
        const std::string_view op = tokens[1];
        if (op == "<") return h.lo < *v;
        if (op == ">") return *v < h.hi;
        if (op == ">=") return *v <= h.hi;
        if (op == "<=") return *v >= h.lo;
        if (op == "==") return h.lo <= *v && *v <= h.hi;
        return false;
    }

    // Every "&&" piece of every entry may hold; pieces are trimmed like the
    // compiler's.
    bool enabled(const vibe::ActionDefinition& a, const Zonotope& z, std::uint64_t t) const {
        // Both ends of the validity window are included: from 2 until 4 enables the action at
        // steps 2, 3 and 4.
        if (t < a.valid_from || (a.valid_until && t > *a.valid_until)) return false;
        if (!a.preconditions) return true;
        for (const std::string& entry : *a.preconditions) {
            std::string_view rest = entry;
            while (true) {
                const std::size_t cut = rest.find("&&");
                // Without a further "&&", cut is npos and substr takes all that remains, so the
                // last piece is tested before the loop ends. An empty piece, as after a trailing
                // "&&", does not hold and disables the action.
                if (!may_hold(z, vibe::trim_whitespace(rest.substr(0, cut)))) return false;
                if (cut == std::string_view::npos) break;
                rest.remove_prefix(cut + 2);
            }
        }
        return true;
    }

    // The operand of add, set, multiply and decrement: a number, or the
    // centre of the named variable (0 for an unknown name).
    double operand(const vibe::EffectValue& value, const Vector& centre) {
        if (const double* n = std::get_if<double>(&value)) return *n;
        // Set for every named operand, even an unknown one, because a single centre value replaces
        // the variable's whole range.
        midpoint_ = true;
        const auto i = index_.find(std::get<std::string>(value));
        return i ? centre[*i] : 0.0;
    }

    // The centre and the generators change differently under an effect, so both parts are
    // returned. Transitions use both; action_delta needs just the value.
    struct EffectOutcome {
        double value;
        double generator_scale;  // what the target's generator components are multiplied by
    };

    // The target's new value, clamped to its bounds.
    EffectOutcome effect_result(const vibe::Effect& e, std::size_t target, const Vector& centre) {
        const double c2 = centre[target];
        double result = c2;
        double scale = 1.0;
        // Adding or subtracting shifts the centre and leaves the spread alone (scale 1), while
        // setting removes the spread (scale 0). Multiplying a centre of 2 by 3 gives value 6 and
        // scale 3, so the spread triples as well.
        switch (e.op) {
            case EffectOp::Add: result = operand(e.value, centre) + c2; break;
            case EffectOp::Set:
                result = operand(e.value, centre);
                scale = 0.0;
                break;
            case EffectOp::Multiply: {
                const double o = operand(e.value, centre);
                result = o * c2;
                scale = o;
                break;
            }
            case EffectOp::Decrement: result = c2 - operand(e.value, centre); break;
            case EffectOp::Affine:
                // A plain number means pure scaling without an offset. In the text form, offset 1
                // and scale 0.5 turn a centre of 4 into 3.
                if (const double* n = std::get_if<double>(&e.value)) {
                    result = c2 * *n;
                    scale = *n;
                } else {
                    const vibe::AffineParts parts = vibe::parse_affine(std::get<std::string>(e.value));
                    result = parts.offset + c2 * parts.scale;
                    scale = parts.scale;
                }
                break;
        }
        const Interval b = effect_bounds_[target];
        // Clamping touches the centre value alone; the scale is passed on as computed.
        return {clamp_into(result, b.lo, b.hi), scale};
    }

    Vector action_delta(const vibe::ActionDefinition& a, const Zonotope& z) {
        Vector delta(z.dimension(), 0.0);
        for (const auto& [name, effect] : a.effects) {
            const auto i = index_.find(name);
            if (!i) continue;
            // Every effect reads the unchanged centre of z, so one effect of an action does not
            // see another's result, unlike in transition_delta. The clamped value is stored as a
            // shift, which lets spread compare actions with each other.
            delta[*i] = effect_result(effect, *i, z.center).value - z.center[*i];
        }
        return delta;
    }

    // Where the transitions move the centre. Within one step each effect
    // sees the centre the previous one left; the generators are adjusted on
    // a scratch copy only so that later triggered conditions see them.
    Vector transition_delta(const Zonotope& z) {
        Zonotope copy = z;
        for (const vibe::TransitionDefinition* tr : transitions_) {
            // A triggered transition without a condition is skipped. Other types run in every
            // step, whether or not they carry one.
            if (tr->type == vibe::TransitionType::Triggered && !(tr->condition && may_hold(copy, *tr->condition)))
                continue;
            for (const auto& [name, effect] : tr->effects) {
                const auto i = index_.find(name);
                if (!i) continue;
                const EffectOutcome out = effect_result(effect, *i, copy.center);
                copy.center[*i] = out.value;
                for (Vector& g : copy.generators) {
                    // Assigning zero is not the same as multiplying by the scale of 0: an infinite
                    // component times 0 would become NaN.
                    if (effect.op == EffectOp::Set)
                        g[*i] = 0.0;
                    else
                        g[*i] *= out.generator_scale;
                }
            }
        }
        Vector delta(z.dimension());
        for (std::size_t i = 0; i < delta.size(); ++i) delta[i] = copy.center[i] - z.center[i];
        return delta;
    }

    // The next zonotope before reduction: the centre moves to the middle of
    // the deltas' range and each component gains half that range.
    Zonotope spread(const Zonotope& z, std::uint64_t t) {
        Vector low = transition_delta(z);
        // The range starts at the transitions' shift alone, and each enabled action can widen it
        // per component. With no enabled action low equals high, and the centre simply follows the
        // transitions.
        Vector high = low;
        for (const vibe::ActionDefinition& a : schema_.actions) {
            if (!enabled(a, z, t)) continue;
            const Vector d = action_delta(a, z);
            for (std::size_t i = 0; i < d.size(); ++i) {
                if (d[i] < low[i]) low[i] = d[i];
                if (d[i] > high[i]) high[i] = d[i];
            }
        }
        Zonotope next = z;
        for (std::size_t i = 0; i < next.dimension(); ++i) {
            // Shifts from -1 to 3 move the centre by 1 and add a half-width of 2, which covers
            // exactly -1 to 3 around the old centre.
            next.center[i] += (low[i] + high[i]) / 2.0;
            const double half = (high[i] - low[i]) / 2.0;
            // Components whose shifts practically agree get no generator, which saves the
            // reduction from handling vectors that add no width.
            if (half > NEGLIGIBLE) {
                Vector axis(next.dimension(), 0.0);
                axis[i] = half;
                next.generators.push_back(std::move(axis));
            }
        }
        return next;
    }

    // Goal box against the final hull, the share of the hull's levels inside
    // it, and the estimate of goal-compatible states.
    void goal_estimate(const Zonotope& z, const std::vector<vibe::GoalCondition>& conditions,
                       SymbolicEstimate& est) const {
        const std::size_t n = variables_.size();
        // Variables without a goal condition keep infinite limits, so the whole hull counts for
        // them.
        std::vector<double> goal_lo(n, -INF);
        std::vector<double> goal_hi(n, INF);
        for (const vibe::GoalCondition& g : conditions) {
            const auto i = index_.find(g.variable);
            if (!i) continue;
            switch (g.op) {
                case ComparisonOperator::Eq:
                    goal_lo[*i] = g.value;
                    goal_hi[*i] = g.value;
                    break;
                // Strict and non-strict operators give the same box edge. Repeated lower limits
                // keep the highest and repeated upper limits the lowest.
                case ComparisonOperator::Gt:
                case ComparisonOperator::Gte: goal_lo[*i] = std::fmax(goal_lo[*i], g.value); break;
                case ComparisonOperator::Lt:
                case ComparisonOperator::Lte: goal_hi[*i] = std::fmin(goal_hi[*i], g.value); break;
            }
        }

        // Counts the levels the schema allows, not those of the hull, and uses doubles so that a
        // huge product grows to infinity instead of wrapping.
        double theoretical = 1.0;
        for (const auto* v : variables_)
            theoretical *= (v->min && v->max) ? level_count(*v->max - *v->min, v->discretization) : UNBOUNDED_LEVELS;

        double fraction = 1.0;
        for (std::size_t i = 0; i < n; ++i) {
            const Interval h = z.hull(i);
            const double u = std::fmax(h.lo, goal_lo[i]);
            const double w = std::fmin(h.hi, goal_hi[i]);
            // The slack keeps a goal that just touches the hull from being called empty through
            // rounding. One empty axis is enough to rule out the goal, so the remaining axes are
            // not examined.
            if (u > w + EMPTY_GOAL_SLACK) {
                est.goal_fraction = 0.0;
                est.omega_est = 0;
                return;
            }
            const double step = variables_[i]->discretization;
            // For a hull of [0, 10], step 1 and goal >= 6 the share is 4 / 10 = 0.4. The floor of
            // 1 gives a point goal such as == 6 a share of 1 / 10, and keeps a hull of zero width
            // from dividing by zero.
            fraction *= std::fmax(std::ceil((w - u) / step), 1.0) / std::fmax(std::ceil((h.hi - h.lo) / step), 1.0);
        }
        // A fraction that is not a number (an overflowed hull) cannot rule
        // the goal out: it counts as the whole hull.
        est.goal_fraction = std::isnan(fraction) ? 1.0 : std::clamp(fraction, 0.0, 1.0);
        // An estimate of 0 is read as proof that the goal is unreachable, so a positive fraction
        // yields at least 1 even when the product rounds down to 0.
        est.omega_est = est.goal_fraction > 0.0 ? std::max<std::uint64_t>(round_to_u64(theoretical * est.goal_fraction), 1)
                                                : 0;
    }

    const vibe::VibeSchema& schema_;
    VariableIndex index_;
    std::vector<const vibe::VariableDefinition*> variables_;
    std::vector<Interval> effect_bounds_;                   // missing bounds are infinite
    std::vector<std::optional<Interval>> step_bounds_;      // only variables with a bound
    std::vector<const vibe::TransitionDefinition*> transitions_;  // in (priority, name) order
    // Once set by operand it stays set, so a single named operand at any step marks the whole run
    // as approximated.
    bool midpoint_ = false;
};

}  // namespace

// The temporary lives until run returns, so its pointers into the schema are needed only during
// this call.
SymbolicEstimate symbolic_reachability(const vibe::VibeSchema& schema) { return Propagation(schema).run(); }

}  // namespace quorlin::symbolic
