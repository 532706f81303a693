#include "reachability/amount_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <queue>
#include <stdexcept>
#include <utility>

#include "common/cancellation.hpp"

namespace quorlin::reach {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Safety factor of the weighted-sum bound (see `WeightedBound`).
constexpr double kWeightedSlack = 1.0 + 0x1p-20;
// A resource joins the weighted sum only when its amount is at most this
// many times its smallest positive cost.
constexpr double kWeightedSpan = 0x1p30;
constexpr double kSmallestWeighted = 1e-290;

// The usable moves grouped by source (and by target for the reverse
// searches), their costs projected on the charged resources.
struct Moves {
    std::size_t width = 0;
    std::vector<double> costs;  // `width` per vector
    std::vector<std::size_t> out_offsets;
    std::vector<std::uint32_t> out_to;
    std::vector<std::uint32_t> out_vector;
    std::vector<std::size_t> in_offsets;
    std::vector<std::uint32_t> in_from;
    std::vector<std::uint32_t> in_vector;

    const double* cost(std::uint32_t vector) const { return costs.data() + static_cast<std::size_t>(vector) * width; }
};

Moves group_moves(const CostVectorGraph& graph, std::span<const std::size_t> charged,
                  const std::vector<bool>& usable) {
    Moves m;
    m.width = charged.size();
    const std::size_t vector_count = usable.size();
    m.costs.reserve(vector_count * m.width);
    for (std::size_t v = 0; v < vector_count; ++v) {
        poll_cancellation();
        for (const std::size_t k : charged) m.costs.push_back(graph.vectors[v * graph.width + k]);
    }

    const std::size_t n = graph.state_count;
    m.out_offsets.assign(n + 1, 0);
    std::size_t count = 0;
    for (const CostVectorGraph::Move& mv : graph.moves) {
        if (!usable[mv.vector]) continue;
        ++m.out_offsets[mv.from + 1];
        ++count;
    }
    for (std::size_t i = 0; i < n; ++i) m.out_offsets[i + 1] += m.out_offsets[i];
    m.out_to.resize(count);
    m.out_vector.resize(count);
    std::vector<std::size_t> out_next(m.out_offsets.begin(), m.out_offsets.end() - 1);
    for (const CostVectorGraph::Move& mv : graph.moves) {
        if (!usable[mv.vector]) continue;
        const std::size_t o = out_next[mv.from]++;
        m.out_to[o] = mv.to;
        m.out_vector[o] = mv.vector;
    }
    return m;
}

// The same moves grouped by target, for the searches backwards.
void group_moves_by_target(Moves& m, std::size_t n) {
    m.in_offsets.assign(n + 1, 0);
    for (const std::uint32_t t : m.out_to) ++m.in_offsets[t + 1];
    for (std::size_t i = 0; i < n; ++i) m.in_offsets[i + 1] += m.in_offsets[i];
    m.in_from.resize(m.out_to.size());
    m.in_vector.resize(m.out_to.size());
    std::vector<std::size_t> in_next(m.in_offsets.begin(), m.in_offsets.end() - 1);
    for (std::uint32_t s = 0; s < n; ++s) {
        if (s % 1024 == 0) poll_cancellation();
        for (std::size_t o = m.out_offsets[s]; o < m.out_offsets[s + 1]; ++o) {
            const std::size_t i = in_next[m.out_to[o]]++;
            m.in_from[i] = s;
            m.in_vector[i] = m.out_vector[o];
        }
    }
}

// The most of resource k that can be left at each state when only that
// resource is paid for; -1 where even that cannot pay the way there.
std::vector<double> most_left(const Moves& moves, std::size_t k, std::uint32_t start, double amount,
                              std::size_t n) {
    std::vector<double> best(n, -1.0);
    using Entry = std::pair<double, std::uint32_t>;
    std::priority_queue<Entry> queue;  // largest amount first
    best[start] = amount;
    queue.push({amount, start});
    while (!queue.empty()) {
        const auto [left, s] = queue.top();
        queue.pop();
        if (left < best[s]) continue;  // stale
        for (std::size_t i = moves.out_offsets[s]; i < moves.out_offsets[s + 1]; ++i) {
            const double c = moves.cost(moves.out_vector[i])[k];
            if (!(c <= left)) continue;
            const double next = left - c;
            const std::uint32_t t = moves.out_to[i];
            if (next > best[t]) {
                best[t] = next;
                queue.push({next, t});
            }
        }
    }
    return best;
}

// The least x >= c whose rounded difference x - c is at least q (q >= 0).
double amount_before(double c, double q) {
    if (q == kInfinity) return kInfinity;
    double x = c + q;
    while (x - c < q) x = std::nextafter(x, kInfinity);
    while (x > c) {
        const double lower = std::nextafter(x, -kInfinity);
        if (lower - c < q) break;
        x = lower;
    }
    return x;
}

// Least-first search backwards from the targets (flagged among the listed
// candidate states) over the candidates: into `least`, the least value at
// each listed state from which `step(cost vector, value after)` leads to a
// target; +inf where none can be reached. Other entries are left as they are.
template <class Step>
void least_to_targets(const Moves& moves, const std::vector<std::uint32_t>& listed,
                      const std::vector<std::uint8_t>& target, const std::vector<std::uint8_t>& candidate,
                      const Step& step, std::vector<double>& least) {
    using Entry = std::pair<double, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;  // least first
    for (const std::uint32_t s : listed) {
        least[s] = kInfinity;
        if (target[s] != 0) {
            least[s] = 0.0;
            queue.push({0.0, s});
        }
    }
    while (!queue.empty()) {
        const auto [value, t] = queue.top();
        queue.pop();
        if (value > least[t]) continue;  // stale
        for (std::size_t i = moves.in_offsets[t]; i < moves.in_offsets[t + 1]; ++i) {
            const std::uint32_t s = moves.in_from[i];
            if (candidate[s] == 0) continue;
            const double before = step(moves.in_vector[i], value);
            if (before < least[s]) {
                least[s] = before;
                queue.push({before, s});
            }
        }
    }
}

// A lower bound on a weighted sum of the resources. Where a resource's
// amount is at most 2^30 times its smallest positive cost, every rounded
// subtraction errs by at most 2^-23 of the cost it subtracts, so a path
// affordable from amount r costs at most r (1 + 2^-22) in exact sums; the
// weighted sum of the costs of any affordable path is therefore at most
// (1 + 2^-20) times the weighted sum of the amounts left, rounding of the
// sums themselves included.
struct WeightedBound {
    std::vector<double> weight;  // per charged resource; 0 when left out
    std::vector<double> vector_cost;
    bool active = false;

    WeightedBound(const Moves& moves, std::span<const double> amounts) : weight(moves.width, 0.0) {
        const std::size_t vector_count = moves.width == 0 ? 0 : moves.costs.size() / moves.width;
        for (std::size_t k = 0; k < moves.width; ++k) {
            poll_cancellation();
            double smallest = kInfinity;
            for (std::size_t v = 0; v < vector_count; ++v) {
                const double c = moves.costs[v * moves.width + k];
                if (c > 0.0) smallest = std::min(smallest, c);
            }
            const double b = amounts[k];
            if (std::isfinite(b) && b >= kSmallestWeighted && smallest >= kSmallestWeighted &&
                b <= smallest * kWeightedSpan) {
                weight[k] = 1.0 / b;
                active = true;
            }
        }
        vector_cost.assign(vector_count, 0.0);
        for (std::size_t v = 0; v < vector_count; ++v) {
            poll_cancellation();
            for (std::size_t k = 0; k < moves.width; ++k) vector_cost[v] += weight[k] * moves.costs[v * moves.width + k];
        }
    }
    double of(const double* left) const {
        double sum = 0.0;
        for (std::size_t k = 0; k < weight.size(); ++k) sum += weight[k] * left[k];
        return sum * kWeightedSlack;
    }
};

// Least-first search forwards from the start over the candidate states: the
// least sum of `step(cost vector)` along a way to each state; +inf where none.
template <class Step>
std::vector<double> least_from_start(const Moves& moves, std::uint32_t start,
                                     const std::vector<std::uint8_t>& candidate, const Step& step) {
    std::vector<double> least(candidate.size(), kInfinity);
    using Entry = std::pair<double, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;  // least first
    least[start] = 0.0;
    queue.push({0.0, start});
    while (!queue.empty()) {
        const auto [value, s] = queue.top();
        queue.pop();
        if (value > least[s]) continue;  // stale
        for (std::size_t i = moves.out_offsets[s]; i < moves.out_offsets[s + 1]; ++i) {
            const std::uint32_t t = moves.out_to[i];
            if (candidate[t] == 0) continue;
            const double next = value + step(moves.out_vector[i]);
            if (next < least[t]) {
                least[t] = next;
                queue.push({next, t});
            }
        }
    }
    return least;
}

// How many times each move can still be paid, summed over the distinct cost
// vectors: an upper bound on the number of charged moves (moves that cost
// something) on any way affordable from given amounts.
//
// Paying cost c from amount x leaves the rounded x - c, which grows with x,
// and every other move only lowers x; so along any way, a move whose cost in
// resource k is c > 0 is paid at most as often as c can be taken from the
// amount of k again and again, alone. That count is read from a table of
// thresholds (the least amount from which c can be paid j times) where the
// table is short, else bounded by x / c with a margin for rounding where x
// is at most 2^30 c (each rounded subtraction then errs by at most 2^-23 c),
// else unbounded.
class MoveCountBound {
public:
    static constexpr std::size_t kMostVectors = 64;
    static constexpr std::size_t kLongestTable = 4096;

    MoveCountBound(const Moves& moves, std::span<const double> amounts) {
        const std::size_t w = moves.width;
        const std::size_t vector_count = w == 0 ? 0 : moves.costs.size() / w;
        charged_.assign(vector_count, 0);
        std::vector<std::vector<double>> distinct;
        for (std::size_t v = 0; v < vector_count; ++v) {
            const double* c = moves.cost(static_cast<std::uint32_t>(v));
            bool any = false;
            for (std::size_t k = 0; k < w; ++k) any = any || c[k] != 0.0;
            if (!any) continue;
            charged_[v] = 1;
            std::vector<double> vec(c, c + w);
            if (std::find(distinct.begin(), distinct.end(), vec) == distinct.end()) {
                if (distinct.size() == kMostVectors) return;  // too many to sum per vector: inactive
                distinct.push_back(std::move(vec));
            }
        }
        for (const std::vector<double>& vec : distinct) {
            Vector entry;
            entry.costs = vec;
            for (std::size_t k = 0; k < w; ++k)
                if (vec[k] > 0.0) entry.terms.push_back(term(k, vec[k], amounts[k]));
            vectors_.push_back(std::move(entry));
        }
        active_ = !vectors_.empty();
    }

    bool active() const { return active_; }
    double charged(std::uint32_t vector) const { return charged_[vector]; }

    // At least `needed` charged moves fit in `left`, as far as this bound tells.
    bool allows(const double* left, double needed) const {
        if (needed <= 0.0) return true;
        double total = 0.0;
        for (const Vector& v : vectors_) {
            double most = kInfinity;
            for (const Term& t : v.terms) most = std::min(most, times(t, left[t.resource]));
            total += most;
            if (total >= needed) return true;
        }
        return total >= needed;
    }

    // The most charged moves that fit in `amounts` together: how often each
    // distinct move is paid, enumerated largest count first and cut where
    // even paying every move as often as it still can alone would not beat
    // the best found. Exact sums of the costs of a way affordable from
    // amount b stay within b (1 + 2^-23) while it has at most 2^30 moves, so
    // every amount is widened by 2^-20 and each count rounded up. None when
    // the counts alone are unbounded or the enumeration grows too long.
    std::optional<double> most_moves_together(std::span<const double> amounts) const {
        const std::size_t w = amounts.size();
        std::vector<double> left(w);
        for (std::size_t k = 0; k < w; ++k) left[k] = amounts[k] * kWeightedSlack;
        std::vector<double> alone(vectors_.size());
        double total = 0.0;
        for (std::size_t i = 0; i < vectors_.size(); ++i) {
            alone[i] = kInfinity;
            for (const Term& t : vectors_[i].terms) alone[i] = std::min(alone[i], times(t, amounts[t.resource]));
            total += alone[i];
        }
        if (!(total <= 0x1p30)) return std::nullopt;
        Enumeration e{vectors_, alone, w};
        e.visit(0, left, 0.0);
        if (e.nodes > kMostNodes) return std::nullopt;
        return e.best;
    }

private:
    static constexpr std::size_t kMostNodes = 200'000;

    struct Vector;
    struct Enumeration {
        const std::vector<Vector>& vectors;
        const std::vector<double>& alone;  // per vector: the most it is paid by itself
        std::size_t width;
        double best = 0.0;
        std::size_t nodes = 0;

        double fits(std::size_t i, const std::vector<double>& left) const {
            double most = alone[i];
            for (std::size_t k = 0; k < width; ++k) {
                const double c = vectors[i].costs[k];
                if (c > 0.0) most = std::min(most, std::floor(left[k] / c * (1.0 + 0x1p-40)));
            }
            return std::max(most, 0.0);
        }
        void visit(std::size_t i, const std::vector<double>& left, double paid) {
            if (++nodes > kMostNodes) return;
            if (i == vectors.size()) {
                best = std::max(best, paid);
                return;
            }
            double upper = paid;
            for (std::size_t j = i; j < vectors.size(); ++j) upper += fits(j, left);
            if (upper <= best) return;
            std::vector<double> after(width);
            for (double n = fits(i, left); n >= 0.0 && nodes <= kMostNodes; n -= 1.0) {
                for (std::size_t k = 0; k < width; ++k) after[k] = std::max(0.0, left[k] - n * vectors[i].costs[k]);
                visit(i + 1, after, paid + n);
            }
        }
    };

    struct Term {
        std::size_t resource = 0;
        double cost = 0.0;
        std::vector<double> thresholds;  // when exact: the least amount paying the cost j + 1 times
        bool exact = false;
    };
    struct Vector {
        std::vector<double> costs;
        std::vector<Term> terms;
    };

    static Term term(std::size_t k, double c, double amount) {
        Term t;
        t.resource = k;
        t.cost = c;
        double least = c;
        while (least <= amount && t.thresholds.size() < kLongestTable) {
            t.thresholds.push_back(least);
            least = amount_before(c, least);
        }
        t.exact = !(least <= amount);
        if (!t.exact) t.thresholds.clear();
        return t;
    }

    static double times(const Term& t, double x) {
        if (t.exact)
            return static_cast<double>(std::upper_bound(t.thresholds.begin(), t.thresholds.end(), x) -
                                       t.thresholds.begin());
        if (!(x <= t.cost * kWeightedSpan)) return kInfinity;
        return std::floor(x / t.cost * kWeightedSlack);
    }

    std::vector<std::uint8_t> charged_;  // per vector: costs something
    std::vector<Vector> vectors_;
    bool active_ = false;
};

// One breadth-first pass that keeps the first vector reaching each state:
// every state it reaches is reachable (the way it found is affordable, in
// the search's own arithmetic), and on most graphs it reaches every state
// that is. Counts one comparison per move tried; throws past `limit`.
// `count` is set to the number of states reached.
std::vector<bool> reached_by_first_ways(const Moves& moves, std::uint32_t start, std::span<const double> amounts,
                                        std::size_t n, std::uint64_t& comparisons, std::uint64_t limit,
                                        std::size_t& count) {
    const std::size_t w = moves.width;
    std::vector<bool> reached(n, false);
    const auto left = std::make_unique_for_overwrite<double[]>(n * w);  // set as states are reached
    std::vector<std::uint32_t> order{start};
    reached[start] = true;
    std::copy(amounts.begin(), amounts.end(), left.get() + std::size_t{start} * w);
    for (std::size_t head = 0; head < order.size(); ++head) {
        poll_cancellation();
        const std::uint32_t s = order[head];
        const double* have = left.get() + std::size_t{s} * w;
        const std::size_t first = moves.out_offsets[s];
        const std::size_t last = moves.out_offsets[s + 1];
        comparisons += last - first;
        if (comparisons > limit) throw AmountSearchOverWorkLimit(comparisons);
        for (std::size_t i = first; i < last; ++i) {
            const std::uint32_t t = moves.out_to[i];
            if (reached[t]) continue;
            const double* c = moves.cost(moves.out_vector[i]);
            bool affordable = true;
            for (std::size_t k = 0; k < w && affordable; ++k) affordable = c[k] <= have[k];
            if (!affordable) continue;
            reached[t] = true;
            double* to = left.get() + std::size_t{t} * w;
            for (std::size_t k = 0; k < w; ++k) to[k] = have[k] - c[k];
            order.push_back(t);
        }
    }
    count = order.size();
    return reached;
}

class LabelSearch {
public:
    LabelSearch(const Moves& moves, std::uint32_t start, std::span<const double> amounts,
                std::vector<std::uint8_t> candidate, std::vector<bool> reached,
                std::optional<std::uint64_t> memory_allowance, std::optional<std::uint64_t> comparison_limit,
                std::uint64_t comparisons, bool bound_at_once)
        : moves_(moves),
          start_(start),
          budget_(amounts.begin(), amounts.end()),
          width_(moves.width),
          n_(candidate.size()),
          candidate_(std::move(candidate)),
          reached_(std::move(reached)),
          first_kept_(n_, kNoLabel),
          ordered_of_(n_, 0),
          bound_(moves, amounts),
          count_(moves, amounts),
          scale_(width_, 0.0),
          vector_bytes_(amount_vector_bytes(width_)),
          vector_limit_(memory_allowance ? *memory_allowance / vector_bytes_
                                         : std::numeric_limits<std::uint64_t>::max()),
          comparisons_(comparisons),
          comparison_limit_(comparison_limit.value_or(std::numeric_limits<std::uint64_t>::max())) {
        for (std::size_t k = 0; k < width_; ++k)
            if (std::isfinite(amounts[k]) && amounts[k] > 0.0) scale_[k] = 1.0 / amounts[k];
        for (std::uint32_t s = 0; s < n_; ++s) remaining_ += candidate_[s] != 0 && !reached_[s] ? 1 : 0;
        // The first bounds take a search per resource and bound forwards,
        // and one per resource and bound backwards.
        refresh_cost_ = bound_cost(moves.out_to.size(), n_) * (2 * width_ + 4);
        // No bounds until the search has done as much work as working them
        // out costs: most searches reach everything first.
        needed_.assign(width_, std::vector<double>(n_, 0.0));
        weighted_needed_.assign(n_, 0.0);
        moves_needed_.assign(n_, 0.0);
        reach(start);
        if (bound_at_once) refresh();
        insert(start, amounts.data());
    }

    std::vector<bool> run() {
        std::vector<double> left(width_);
        std::vector<double> next(width_);
        while (!queue_.empty() && remaining_ > 0) {
            poll_cancellation();
            const Entry top = queue_.top();
            queue_.pop();
            const std::uint32_t label = top.label;
            if (dead_[label] != 0) continue;
            const std::uint32_t s = state_[label];
            if (const std::uint32_t distance = distance_rank(moves_needed_[s]); top.distance() < distance) {
                // Farther from a state not reached yet than when queued.
                queue_.push(Entry::of_bits(distance, top.score(), label));
                continue;
            }
            std::copy_n(amounts_.begin() + static_cast<std::ptrdiff_t>(label * width_), width_, left.begin());
            if (useless(s, left.data())) continue;
            for (std::size_t i = moves_.out_offsets[s]; i < moves_.out_offsets[s + 1] && remaining_ > 0; ++i) {
                const double* c = moves_.cost(moves_.out_vector[i]);
                bool affordable = true;
                for (std::size_t k = 0; k < width_ && affordable; ++k) affordable = c[k] <= left[k];
                count_comparisons(1);
                ++work_;
                if (!affordable) continue;
                for (std::size_t k = 0; k < width_; ++k) next[k] = left[k] - c[k];
                const std::uint32_t t = moves_.out_to[i];
                reach(t);
                insert(t, next.data());
            }
            if ((!tightened_ || fresh_reached_ > 0) && work_ >= refresh_cost_ && remaining_ > 0) refresh();
        }
        return std::move(reached_);
    }

private:

    static std::size_t bound_cost(std::size_t edges, std::size_t states) { return (edges + states) * 4 + 1024; }

    void count_comparisons(std::uint64_t count) {
        comparisons_ += count;
        if (comparisons_ > comparison_limit_) throw AmountSearchOverWorkLimit(comparisons_);
    }

    void reach(std::uint32_t s) {
        if (reached_[s]) return;
        reached_[s] = true;
        if (candidate_[s] != 0) {
            --remaining_;
            ++fresh_reached_;
        }
    }

    void drop_candidates(const std::vector<double>& value, double most) {
        for (const std::uint32_t s : candidates_) {
            if (candidate_[s] != 0 && !(value[s] <= most)) {
                candidate_[s] = 0;
                if (!reached_[s]) --remaining_;
            }
        }
    }

    // The first time, narrow the candidates to the states that each
    // resource alone, the weighted sum and the move count can pay the way
    // to. Then (and every time a state is reached after that, as soon as
    // the search has worked as long as it costs) the cheapest ways to the
    // candidates not reached yet: per resource, weighted and in moves.
    void refresh() {
        if (!tightened_) {
            tightened_ = true;
            for (std::uint32_t s = 0; s < n_; ++s)
                if (candidate_[s] != 0) candidates_.push_back(s);
            for (std::size_t k = 0; k < width_ && remaining_ > 0; ++k) {
                std::vector<double> best = most_left(moves_, k, start_, budget_[k], n_);
                for (double& b : best) b = -b;
                drop_candidates(best, 0.0);
            }
            if (bound_.active && remaining_ > 0)
                drop_candidates(least_from_start(moves_, start_, candidate_,
                                                 [&](std::uint32_t v) { return bound_.vector_cost[v]; }),
                                bound_.of(budget_.data()));
            if (count_.active() && remaining_ > 0) {
                const std::vector<double> least = least_from_start(
                    moves_, start_, candidate_, [&](std::uint32_t v) { return count_.charged(v); });
                std::vector<double> over(n_, 0.0);
                const std::optional<double> together = count_.most_moves_together(budget_);
                for (const std::uint32_t s : candidates_) {
                    const bool fits = count_.allows(budget_.data(), least[s]) && (!together || least[s] <= *together);
                    over[s] = fits ? 0.0 : 1.0;
                }
                drop_candidates(over, 0.0);
            }
            std::erase_if(candidates_, [&](std::uint32_t s) { return candidate_[s] == 0; });
            std::size_t edges = 0;
            for (const std::uint32_t s : candidates_) edges += moves_.in_offsets[s + 1] - moves_.in_offsets[s];
            refresh_cost_ = bound_cost(edges, candidates_.size()) * (width_ + 3);
            if (remaining_ == 0) return;
        }
        target_.resize(n_, 0);
        for (const std::uint32_t s : candidates_) target_[s] = !reached_[s] ? 1 : 0;
        for (std::size_t k = 0; k < width_; ++k) {
            least_to_targets(
                moves_, candidates_, target_, candidate_,
                [&](std::uint32_t v, double after) { return amount_before(moves_.cost(v)[k], after); }, needed_[k]);
        }
        if (bound_.active) {
            least_to_targets(
                moves_, candidates_, target_, candidate_,
                [&](std::uint32_t v, double after) { return bound_.vector_cost[v] + after; }, weighted_needed_);
        }
        least_to_targets(
            moves_, candidates_, target_, candidate_,
            [&](std::uint32_t v, double after) { return count_.charged(v) + after; }, moves_needed_);
        work_ = 0;
        fresh_reached_ = 0;
    }

    // Whether amounts `left` at s cannot pay for the way to any state not reached yet.
    bool useless(std::uint32_t s, const double* left) const {
        for (std::size_t k = 0; k < width_; ++k)
            if (left[k] < needed_[k][s]) return true;
        if (bound_.active && bound_.of(left) < weighted_needed_[s]) return true;
        return count_.active() && !count_.allows(left, moves_needed_[s]);
    }

    double score_of(const double* left) const {
        double score = 0.0;
        for (std::size_t k = 0; k < width_; ++k)
            if (scale_[k] != 0.0) score += scale_[k] * left[k];  // an infinite amount stays infinite
        return score;
    }

    // Per state, the labels no other covers. A state holding only a few
    // keeps them in a list threaded through the labels, newest first: a new
    // vector meets each once. Past `kShortKept` they move into an ordered
    // index: largest scaled sum first, with their rows (the sum followed by
    // the amounts), so a new vector meets only those that can cover it.
    static constexpr std::uint32_t kNoLabel = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t kShortKept = 12;
    struct Kept {
        std::vector<std::uint32_t> labels;
        std::vector<double> rows;
    };

    void insert(std::uint32_t s, const double* left) {
        // One insertion compares with every vector kept at s: poll each time.
        poll_cancellation();
        ++work_;
        if (useless(s, left)) return;
        const std::uint32_t ordered = ordered_of_[s];
        const bool added = ordered == 0 ? insert_short(s, left) : insert_ordered(s, ordered_[ordered - 1], left);
        if (!added) return;
        if (ordered == 0 && short_size_ > kShortKept) order_kept(s);
    }

    // A new label for `left` at s, queued; not yet in any kept list.
    std::uint32_t new_label(std::uint32_t s, const double* left, double score) {
        if (state_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
            throw std::length_error("too many remaining-amount vectors");
        if (state_.size() >= vector_limit_) {
            const std::uint64_t count = state_.size() + 1;
            throw AmountVectorsOverLimit(count * vector_bytes_, count, width_);
        }
        const auto label = static_cast<std::uint32_t>(state_.size());
        state_.push_back(s);
        dead_.push_back(0);
        next_kept_.push_back(kNoLabel);
        amounts_.insert(amounts_.end(), left, left + width_);
        queue_.push(Entry::of(distance_rank(moves_needed_[s]), score, label));
        return label;
    }

    // Into the short list of s; sets `short_size_` to its size after.
    bool insert_short(std::uint32_t s, const double* left) {
        const std::size_t w = width_;
        std::size_t met = 0;
        std::size_t kept = 0;
        std::uint32_t* link = &first_kept_[s];
        while (*link != kNoLabel) {
            const std::uint32_t l = *link;
            const double* a = amounts_.data() + std::size_t{l} * w;
            ++met;
            bool covers = true;   // the kept vector covers the new one
            bool covered = true;  // the new vector covers the kept one
            for (std::size_t k = 0; k < w && (covers || covered); ++k) {
                covers = covers && a[k] >= left[k];
                covered = covered && left[k] >= a[k];
            }
            if (covers) {
                // Nothing kept is covered by a vector a kept one covers, so
                // the list is left as it was.
                count_comparisons(met);
                work_ += met * w;
                return false;
            }
            if (covered) {
                dead_[l] = 1;
                *link = next_kept_[l];
                continue;
            }
            ++kept;
            link = &next_kept_[l];
        }
        count_comparisons(met);
        work_ += met * w;
        const std::uint32_t label = new_label(s, left, score_of(left));
        next_kept_[label] = first_kept_[s];
        first_kept_[s] = label;
        short_size_ = kept + 1;
        return true;
    }

    // The short list of s into an ordered index.
    void order_kept(std::uint32_t s) {
        const std::size_t stride = width_ + 1;
        std::vector<std::pair<double, std::uint32_t>> by_score;  // (-sum, label): largest sum first
        for (std::uint32_t l = first_kept_[s]; l != kNoLabel; l = next_kept_[l])
            by_score.push_back({-score_of(amounts_.data() + std::size_t{l} * width_), l});
        std::sort(by_score.begin(), by_score.end());
        Kept kept;
        kept.labels.reserve(by_score.size());
        kept.rows.reserve(by_score.size() * stride);
        for (const auto& [minus_score, l] : by_score) {
            kept.labels.push_back(l);
            kept.rows.push_back(-minus_score);
            const double* a = amounts_.data() + std::size_t{l} * width_;
            kept.rows.insert(kept.rows.end(), a, a + width_);
        }
        first_kept_[s] = kNoLabel;
        ordered_.push_back(std::move(kept));
        ordered_of_[s] = static_cast<std::uint32_t>(ordered_.size());
    }

    bool insert_ordered(std::uint32_t s, Kept& kept, const double* left) {
        const std::size_t w = width_;
        const std::size_t stride = w + 1;
        const std::size_t size = kept.labels.size();
        // Sums grow with every amount, so only the kept vectors whose sum is
        // at least the new one's can cover it, and only those whose sum is
        // at most the new one's can be covered by it.
        const double score = score_of(left);
        std::size_t first_below = 0;
        for (; first_below < size && kept.rows[first_below * stride] >= score; ++first_below) {
            const double* l = kept.rows.data() + first_below * stride + 1;
            bool covers = true;
            for (std::size_t k = 0; k < w && covers; ++k) covers = l[k] >= left[k];
            if (covers) {
                count_comparisons(first_below + 1);
                work_ += (first_below + 1) * w;
                return false;
            }
        }
        std::size_t first_at_most = first_below;
        while (first_at_most > 0 && kept.rows[(first_at_most - 1) * stride] <= score) --first_at_most;
        std::size_t out = first_at_most;
        for (std::size_t i = first_at_most; i < size; ++i) {
            const double* row = kept.rows.data() + i * stride;
            bool covered = true;  // the new vector covers the kept one
            for (std::size_t k = 0; k < w && covered; ++k) covered = left[k] >= row[k + 1];
            if (covered) {
                dead_[kept.labels[i]] = 1;
                continue;
            }
            if (out != i) {
                kept.labels[out] = kept.labels[i];
                std::copy_n(row, stride, kept.rows.data() + out * stride);
            }
            ++out;
        }
        const std::size_t met = first_below + (size - first_at_most);
        count_comparisons(met);
        work_ += met * w;
        kept.labels.resize(out);
        kept.rows.resize(out * stride);
        const std::uint32_t label = new_label(s, left, score);
        // Its place: after every kept vector whose sum is at least its own.
        std::size_t at = first_at_most;
        while (at < out && kept.rows[at * stride] >= score) ++at;
        kept.labels.insert(kept.labels.begin() + static_cast<std::ptrdiff_t>(at), label);
        const auto row = kept.rows.insert(kept.rows.begin() + static_cast<std::ptrdiff_t>(at * stride), stride, score);
        std::copy_n(left, w, row + 1);
        return true;
    }

    const Moves& moves_;
    std::uint32_t start_;
    std::vector<double> budget_;
    bool tightened_ = false;  // candidates narrowed by each bound from the start
    std::size_t width_;
    std::size_t n_;
    std::vector<std::uint8_t> candidate_;
    std::vector<std::uint32_t> candidates_;  // once tightened: the candidate states
    std::vector<std::uint8_t> target_;       // per state: a candidate not reached yet
    std::vector<bool> reached_;
    std::size_t remaining_ = 0;      // candidates not reached yet
    std::size_t fresh_reached_ = 0;  // candidates reached since the last refresh
    std::size_t work_ = 0;
    std::size_t refresh_cost_ = 0;
    std::vector<std::uint32_t> first_kept_;  // per state: the newest label of its short list
    std::vector<std::uint32_t> next_kept_;   // per label: the next in its state's short list
    std::vector<std::uint32_t> ordered_of_;  // per state: 1 + its index in ordered_, 0 while short
    std::vector<Kept> ordered_;
    std::size_t short_size_ = 0;             // of the short list last inserted into
    std::vector<std::uint32_t> state_;  // per label
    std::vector<std::uint8_t> dead_;    // per label: covered since
    std::vector<double> amounts_;       // `width_` per label
    // Labels to expand: nearest (in charged moves, as last worked out) to a
    // state not reached yet first, then the largest scaled sum (to float
    // precision), then the newest. Distance and sum share one key.
    static std::uint32_t distance_rank(double distance) {
        if (!(distance < 4294967295.0)) return std::numeric_limits<std::uint32_t>::max();
        return distance > 0.0 ? static_cast<std::uint32_t>(distance) : 0;
    }
    struct Entry {
        std::uint64_t key;  // the distance's complement, then the sum's ordered float bits
        std::uint32_t label;
        static Entry of(std::uint32_t distance, double score, std::uint32_t label) {
            const auto bits = std::bit_cast<std::uint32_t>(static_cast<float>(score));
            const std::uint32_t ordered = (bits >> 31) != 0 ? ~bits : bits | 0x80000000u;
            return of_bits(distance, ordered, label);
        }
        static Entry of_bits(std::uint32_t distance, std::uint32_t ordered_score, std::uint32_t label) {
            return {(std::uint64_t{~distance} << 32) | ordered_score, label};
        }
        std::uint32_t distance() const { return ~static_cast<std::uint32_t>(key >> 32); }
        std::uint32_t score() const { return static_cast<std::uint32_t>(key); }
        bool operator<(const Entry& o) const { return key != o.key ? key < o.key : label < o.label; }
    };
    std::priority_queue<Entry> queue_;
    WeightedBound bound_;
    MoveCountBound count_;
    std::vector<double> scale_;
    std::vector<std::vector<double>> needed_;  // per resource, per state
    std::vector<double> weighted_needed_;
    std::vector<double> moves_needed_;  // charged moves to a state not reached yet
    std::uint64_t vector_bytes_;        // per vector held
    std::uint64_t vector_limit_;        // the most vectors the allowance holds
    std::uint64_t comparisons_ = 0;
    std::uint64_t comparison_limit_;
};

}  // namespace

namespace {

std::vector<bool> search(const CostVectorGraph& graph, std::uint32_t start, std::span<const double> amounts,
                         std::optional<std::uint64_t> memory_allowance, std::optional<std::uint64_t> comparison_limit,
                         bool bound_at_once) {
    const std::size_t n = graph.state_count;
    if (start >= n) throw std::out_of_range("search start is not a state of the graph");
    if (amounts.size() != graph.width) throw std::invalid_argument("one amount per resource is needed");
    std::vector<bool> reached(n, false);
    reached[start] = true;
    // Amounts only ever shrink and costs are not negative, so a negative (or
    // NaN) amount blocks every move from the start on.
    for (const double a : amounts)
        if (!(0.0 <= a)) return reached;

    // A move is usable when no cost is negative or NaN and none exceeds its
    // resource's whole amount. Resources no usable move charges never change.
    std::size_t vector_count = graph.width == 0 ? 0 : graph.vectors.size() / graph.width;
    for (const CostVectorGraph::Move& mv : graph.moves) {
        if (mv.from >= n || mv.to >= n) throw std::out_of_range("a move leaves the graph");
        if (graph.width == 0) vector_count = std::max<std::size_t>(vector_count, std::size_t{mv.vector} + 1);
        if (mv.vector >= vector_count) throw std::out_of_range("a move has no cost vector");
    }
    std::vector<bool> usable(vector_count, true);
    std::vector<bool> charged_flag(graph.width, false);
    for (std::size_t v = 0; v < vector_count; ++v) {
        poll_cancellation();
        for (std::size_t k = 0; k < graph.width; ++k) {
            const double c = graph.vectors[v * graph.width + k];
            if (!(c >= 0.0 && c <= amounts[k] && std::isfinite(c))) usable[v] = false;
        }
        if (!usable[v]) continue;
        for (std::size_t k = 0; k < graph.width; ++k)
            if (graph.vectors[v * graph.width + k] != 0.0) charged_flag[k] = true;
    }
    std::vector<std::size_t> charged;
    std::vector<double> charged_amounts;
    for (std::size_t k = 0; k < graph.width; ++k) {
        if (charged_flag[k]) {
            charged.push_back(k);
            charged_amounts.push_back(amounts[k]);
        }
    }
    Moves moves = group_moves(graph, charged, usable);

    // Plain reachability over the usable moves: exact when they are all free.
    const auto plainly_reachable = [&] {
        std::vector<std::uint8_t> candidate(n, 0);
        candidate[start] = 1;
        std::vector<std::uint32_t> stack{start};
        while (!stack.empty()) {
            const std::uint32_t s = stack.back();
            stack.pop_back();
            for (std::size_t i = moves.out_offsets[s]; i < moves.out_offsets[s + 1]; ++i) {
                const std::uint32_t t = moves.out_to[i];
                if (candidate[t] == 0) {
                    candidate[t] = 1;
                    stack.push_back(t);
                }
            }
        }
        return candidate;
    };
    if (charged.size() <= 1) {
        // One resource: the most that can be left of it decides.
        if (charged.empty()) {
            const std::vector<std::uint8_t> candidate = plainly_reachable();
            for (std::size_t s = 0; s < n; ++s) reached[s] = candidate[s] != 0;
            return reached;
        }
        const std::vector<double> best = most_left(moves, 0, start, charged_amounts[0], n);
        for (std::size_t s = 0; s < n; ++s) reached[s] = best[s] >= 0.0;
        return reached;
    }
    // The first way found to each state settles most graphs; the label
    // search below only has to settle the states it leaves. (Searching
    // with the bounds at once, for their tests, leaves them all to it.)
    std::uint64_t comparisons = 0;
    std::vector<bool> first = std::move(reached);
    std::size_t first_count = 1;
    if (!bound_at_once) {
        const std::uint64_t limit = comparison_limit.value_or(std::numeric_limits<std::uint64_t>::max());
        first = reached_by_first_ways(moves, start, charged_amounts, n, comparisons, limit, first_count);
        if (first_count == n) return first;
    }
    std::vector<std::uint8_t> candidate = plainly_reachable();
    // Every state reached is a candidate: all of them reached settles it.
    if (!bound_at_once && static_cast<std::size_t>(std::count(candidate.begin(), candidate.end(), 1)) == first_count)
        return first;
    group_moves_by_target(moves, n);
    return LabelSearch(moves, start, charged_amounts, std::move(candidate), std::move(first), memory_allowance,
                       comparison_limit, comparisons, bound_at_once)
        .run();
}

}  // namespace

std::vector<bool> reachable_within_amounts(const CostVectorGraph& graph, std::uint32_t start,
                                           std::span<const double> amounts,
                                           std::optional<std::uint64_t> memory_allowance,
                                           std::optional<std::uint64_t> comparison_limit) {
    return search(graph, start, amounts, memory_allowance, comparison_limit, false);
}

std::vector<bool> reachable_within_amounts_bounded_at_once(const CostVectorGraph& graph, std::uint32_t start,
                                                           std::span<const double> amounts) {
    return search(graph, start, amounts, std::nullopt, std::nullopt, true);
}

}  // namespace quorlin::reach
