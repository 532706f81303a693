#include "reachability/amount_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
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
    m.in_offsets.assign(n + 1, 0);
    std::size_t count = 0;
    for (const CostVectorGraph::Move& mv : graph.moves) {
        if (!usable[mv.vector]) continue;
        ++m.out_offsets[mv.from + 1];
        ++m.in_offsets[mv.to + 1];
        ++count;
    }
    for (std::size_t i = 0; i < n; ++i) {
        m.out_offsets[i + 1] += m.out_offsets[i];
        m.in_offsets[i + 1] += m.in_offsets[i];
    }
    m.out_to.resize(count);
    m.out_vector.resize(count);
    m.in_from.resize(count);
    m.in_vector.resize(count);
    std::vector<std::size_t> out_next(m.out_offsets.begin(), m.out_offsets.end() - 1);
    std::vector<std::size_t> in_next(m.in_offsets.begin(), m.in_offsets.end() - 1);
    for (const CostVectorGraph::Move& mv : graph.moves) {
        if (!usable[mv.vector]) continue;
        const std::size_t o = out_next[mv.from]++;
        m.out_to[o] = mv.to;
        m.out_vector[o] = mv.vector;
        const std::size_t i = in_next[mv.to]++;
        m.in_from[i] = mv.from;
        m.in_vector[i] = mv.vector;
    }
    return m;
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

// Least-first search backwards from the targets over the candidate states:
// the least value at each state from which `step(cost vector, value after)`
// leads to a target; +inf where none can be reached.
template <class Step>
std::vector<double> least_to_targets(const Moves& moves, const std::vector<std::uint8_t>& target,
                                     const std::vector<std::uint8_t>& candidate, const Step& step) {
    const std::size_t n = target.size();
    std::vector<double> least(n, kInfinity);
    using Entry = std::pair<double, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;  // least first
    for (std::uint32_t s = 0; s < n; ++s) {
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
    return least;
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

class LabelSearch {
public:
    LabelSearch(const Moves& moves, std::uint32_t start, std::span<const double> amounts,
                std::vector<std::uint8_t> candidate, std::optional<std::uint64_t> memory_allowance)
        : moves_(moves),
          start_(start),
          budget_(amounts.begin(), amounts.end()),
          width_(moves.width),
          n_(candidate.size()),
          candidate_(std::move(candidate)),
          reached_(n_, false),
          kept_(n_),
          bound_(moves, amounts),
          scale_(width_, 0.0),
          vector_bytes_(amount_vector_bytes(width_)),
          vector_limit_(memory_allowance ? *memory_allowance / vector_bytes_ : std::numeric_limits<std::uint64_t>::max()) {
        for (std::size_t k = 0; k < width_; ++k)
            if (std::isfinite(amounts[k]) && amounts[k] > 0.0) scale_[k] = 1.0 / amounts[k];
        for (std::uint8_t c : candidate_) remaining_ += c;
        std::size_t edges = moves.out_to.size();
        refresh_cost_ = (width_ + 2) * (edges + n_) * 4 + 1024;
        // No bounds until the search has done as much work as working them
        // out costs: most searches reach everything first.
        needed_.assign(width_, std::vector<double>(n_, 0.0));
        weighted_needed_.assign(n_, 0.0);
        reach(start);
        insert(start, amounts.data());
    }

    std::vector<bool> run() {
        std::vector<double> left(width_);
        std::vector<double> next(width_);
        while (!queue_.empty() && remaining_ > 0) {
            poll_cancellation();
            const std::uint32_t label = queue_.top().second;
            queue_.pop();
            if (dead_[label] != 0) continue;
            const std::uint32_t s = state_[label];
            std::copy_n(amounts_.begin() + static_cast<std::ptrdiff_t>(label * width_), width_, left.begin());
            if (useless(s, left.data())) continue;
            for (std::size_t i = moves_.out_offsets[s]; i < moves_.out_offsets[s + 1] && remaining_ > 0; ++i) {
                const double* c = moves_.cost(moves_.out_vector[i]);
                bool affordable = true;
                for (std::size_t k = 0; k < width_ && affordable; ++k) affordable = c[k] <= left[k];
                ++work_;
                if (!affordable) continue;
                for (std::size_t k = 0; k < width_; ++k) next[k] = left[k] - c[k];
                const std::uint32_t t = moves_.out_to[i];
                reach(t);
                insert(t, next.data());
            }
            if ((!tightened_ || fresh_reached_ > 0) && work_ >= refresh_cost_) refresh();
        }
        return std::move(reached_);
    }

private:
    void reach(std::uint32_t s) {
        if (reached_[s]) return;
        reached_[s] = true;
        if (candidate_[s] != 0) {
            --remaining_;
            ++fresh_reached_;
        }
    }

    // The first time, the states some single resource cannot pay the way to
    // leave the candidates. Then the cheapest ways to the candidates not
    // reached yet, per resource and weighted.
    void refresh() {
        if (!tightened_) {
            tightened_ = true;
            for (std::size_t k = 0; k < width_; ++k) {
                const std::vector<double> best = most_left(moves_, k, start_, budget_[k], n_);
                for (std::size_t s = 0; s < n_; ++s) {
                    if (candidate_[s] != 0 && best[s] < 0.0) {
                        candidate_[s] = 0;
                        if (!reached_[s]) --remaining_;
                    }
                }
            }
            if (remaining_ == 0) return;
        }
        std::vector<std::uint8_t> target(n_, 0);
        for (std::size_t s = 0; s < n_; ++s) target[s] = candidate_[s] != 0 && !reached_[s] ? 1 : 0;
        needed_.assign(width_, {});
        for (std::size_t k = 0; k < width_; ++k) {
            needed_[k] = least_to_targets(moves_, target, candidate_, [&](std::uint32_t v, double after) {
                return amount_before(moves_.cost(v)[k], after);
            });
        }
        if (bound_.active) {
            weighted_needed_ = least_to_targets(moves_, target, candidate_, [&](std::uint32_t v, double after) {
                return bound_.vector_cost[v] + after;
            });
        }
        work_ = 0;
        fresh_reached_ = 0;
    }

    // Whether amounts `left` at s cannot pay for the way to any state not reached yet.
    bool useless(std::uint32_t s, const double* left) const {
        for (std::size_t k = 0; k < width_; ++k)
            if (left[k] < needed_[k][s]) return true;
        return bound_.active && bound_.of(left) < weighted_needed_[s];
    }

    void insert(std::uint32_t s, const double* left) {
        // One insertion compares with every vector kept at s: poll each time.
        poll_cancellation();
        ++work_;
        if (useless(s, left)) return;
        Kept& kept = kept_[s];
        const std::size_t w = width_;
        std::size_t out = 0;
        for (std::size_t i = 0; i < kept.labels.size(); ++i) {
            const double* l = kept.amounts.data() + i * w;
            bool covers = true;   // the kept vector covers the new one
            bool covered = true;  // the new vector covers the kept one
            for (std::size_t k = 0; k < w && (covers || covered); ++k) {
                covers = covers && l[k] >= left[k];
                covered = covered && left[k] >= l[k];
            }
            if (covers) {
                // Nothing kept is covered by a vector that a kept one
                // covers, so the list is left as it was.
                work_ += i * w;
                return;
            }
            if (covered) {
                dead_[kept.labels[i]] = 1;
                continue;
            }
            if (out != i) {
                kept.labels[out] = kept.labels[i];
                std::copy_n(l, w, kept.amounts.data() + out * w);
            }
            ++out;
        }
        work_ += kept.labels.size() * w;
        kept.labels.resize(out);
        kept.amounts.resize(out * w);
        if (state_.size() >= std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("too many remaining-amount vectors");
        if (state_.size() >= vector_limit_) {
            const std::uint64_t count = state_.size() + 1;
            throw AmountVectorsOverLimit(count * vector_bytes_, count, width_);
        }
        const auto label = static_cast<std::uint32_t>(state_.size());
        state_.push_back(s);
        dead_.push_back(0);
        amounts_.insert(amounts_.end(), left, left + w);
        kept.labels.push_back(label);
        kept.amounts.insert(kept.amounts.end(), left, left + w);
        double score = 0.0;
        for (std::size_t k = 0; k < w; ++k) score += scale_[k] * left[k];
        queue_.push({score, label});
    }

    const Moves& moves_;
    std::uint32_t start_;
    std::vector<double> budget_;
    bool tightened_ = false;  // candidates narrowed by each resource alone
    std::size_t width_;
    std::size_t n_;
    std::vector<std::uint8_t> candidate_;
    std::vector<bool> reached_;
    std::size_t remaining_ = 0;      // candidates not reached yet
    std::size_t fresh_reached_ = 0;  // candidates reached since the last refresh
    std::size_t work_ = 0;
    std::size_t refresh_cost_ = 0;
    // Per state: the labels no other covers, with their amounts side by side.
    struct Kept {
        std::vector<std::uint32_t> labels;
        std::vector<double> amounts;
    };
    std::vector<Kept> kept_;
    std::vector<std::uint32_t> state_;              // per label
    std::vector<std::uint8_t> dead_;                // per label: covered since
    std::vector<double> amounts_;                   // `width_` per label
    std::priority_queue<std::pair<double, std::uint32_t>> queue_;  // largest scaled sum first
    WeightedBound bound_;
    std::vector<double> scale_;
    std::vector<std::vector<double>> needed_;  // per resource, per state
    std::vector<double> weighted_needed_;
    std::uint64_t vector_bytes_;  // per vector held
    std::uint64_t vector_limit_;  // the most vectors the allowance holds
};

}  // namespace

std::vector<bool> reachable_within_amounts(const CostVectorGraph& graph, std::uint32_t start,
                                           std::span<const double> amounts,
                                           std::optional<std::uint64_t> memory_allowance) {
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
    const Moves moves = group_moves(graph, charged, usable);

    // Plain reachability over the usable moves: exact when they are all free.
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
    if (charged.size() <= 1) {
        // One resource: the most that can be left of it decides.
        const std::vector<double> best =
            charged.empty() ? std::vector<double>{} : most_left(moves, 0, start, charged_amounts[0], n);
        for (std::size_t s = 0; s < n; ++s) reached[s] = charged.empty() ? candidate[s] != 0 : best[s] >= 0.0;
        return reached;
    }
    return LabelSearch(moves, start, charged_amounts, std::move(candidate), memory_allowance).run();
}

}  // namespace quorlin::reach
