#include "reachability/reach_counter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <span>
#include <stdexcept>
#include <utility>

#include "common/cancellation.hpp"

namespace quorlin::reach {

namespace {

// Closures are worked out for graphs up to this many states (a bit matrix
// of at most 2 MiB); larger ones simply search to the end.
constexpr std::size_t kClosureStates = 4096;
// Components this large get a hub (see `Hub`).
constexpr std::size_t kHubMembers = 8;
// Rounding allowance of the hub bound: a fold of at most 2 * 4096 rounded
// additions errs far less.
constexpr double kHubSlack = 1.0 + 1e-9;
// Integral costs: the dearest arc in steps (the bucket ring and the bitset
// ring hold one more level than it), the step in units of its lowest bit,
// the levels the bitset pass goes up to and the bytes it may hold.
constexpr std::uint32_t kMaxArcLevel = 4096;
constexpr std::uint64_t kMaxStepUnits = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxTableLevels = std::uint64_t{1} << 20;
constexpr double kMaxLevelBytes = 32.0 * 1024 * 1024;
// A search from one start costs about this many times a word of the bitset
// pass per state and arc.
constexpr double kSearchPerWord = 16.0;
// Searches with the binary heap before the levels are worked out for the
// bucket queue (about as dear as a search over every arc).
constexpr std::size_t kSearchesBeforeLevels = 2;

// Strongly connected components (Tarjan, without recursion) over the arcs
// `keep` accepts, in finishing order: a component is finished after every
// component it reaches.
struct Parts {
    std::vector<std::uint32_t> of;            // per state
    std::vector<std::uint32_t> member_start;  // per component + 1
    std::vector<std::uint32_t> member_list;
};

template <class Arc, class Keep>
Parts strong_parts(std::size_t n, const std::vector<std::size_t>& offsets, const std::vector<Arc>& arcs,
                   const Keep& keep) {
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    std::vector<std::uint32_t> index(n, kNone);
    std::vector<std::uint32_t> low(n, 0);
    std::vector<std::uint32_t> component(n, kNone);
    std::vector<std::uint32_t> stack;
    std::vector<std::pair<std::uint32_t, std::size_t>> calls;  // state, next arc
    // Components in finishing order, their members side by side.
    std::vector<std::uint32_t> member_start{0};
    std::vector<std::uint32_t> member_list;
    member_list.reserve(n);
    std::uint32_t next_index = 0;

    for (std::uint32_t root = 0; root < n; ++root) {
        if (index[root] != kNone) continue;
        calls.push_back({root, offsets[root]});
        index[root] = low[root] = next_index++;
        stack.push_back(root);
        while (!calls.empty()) {
            auto& [v, next] = calls.back();
            if (next < offsets[v + 1]) {
                const std::size_t i = next++;
                if (!keep(i)) continue;
                const std::uint32_t t = arcs[i].to;
                if (index[t] == kNone) {
                    index[t] = low[t] = next_index++;
                    stack.push_back(t);
                    calls.push_back({t, offsets[t]});
                } else if (component[t] == kNone) {
                    low[v] = std::min(low[v], index[t]);
                }
                continue;
            }
            const std::uint32_t done = v;
            calls.pop_back();
            if (!calls.empty()) low[calls.back().first] = std::min(low[calls.back().first], low[done]);
            if (low[done] != index[done]) continue;
            const auto c = static_cast<std::uint32_t>(member_start.size() - 1);
            std::uint32_t w = kNone;
            do {
                w = stack.back();
                stack.pop_back();
                component[w] = c;
                member_list.push_back(w);
            } while (w != done);
            member_start.push_back(static_cast<std::uint32_t>(member_list.size()));
        }
    }
    return Parts{std::move(component), std::move(member_start), std::move(member_list)};
}

// The strongly connected components and how many states each reaches
// through the arcs (its own included): each one's reach is its own states
// plus the reach of the components its arcs enter, all finished before it.
template <class Arc>
ReachCounter::Components components(std::size_t n, const std::vector<std::size_t>& offsets,
                                    const std::vector<Arc>& arcs) {
    Parts parts = strong_parts(n, offsets, arcs, [](std::size_t) { return true; });
    std::vector<std::uint32_t>& component = parts.of;
    std::vector<std::uint32_t>& member_start = parts.member_start;
    std::vector<std::uint32_t>& member_list = parts.member_list;
    const std::size_t component_count = member_start.size() - 1;
    const std::size_t words = (n + 63) / 64;
    std::vector<std::uint64_t> bits(component_count * words, 0);
    std::vector<std::uint32_t> size_of(component_count, 0);
    for (std::uint32_t c = 0; c < component_count; ++c) {
        std::uint64_t* mine = bits.data() + c * words;
        for (std::uint32_t m = member_start[c]; m < member_start[c + 1]; ++m) {
            const std::uint32_t v = member_list[m];
            mine[v / 64] |= std::uint64_t{1} << (v % 64);
            for (std::size_t i = offsets[v]; i < offsets[v + 1]; ++i) {
                const std::uint32_t d = component[arcs[i].to];
                if (d == c) continue;
                const std::uint64_t* theirs = bits.data() + static_cast<std::size_t>(d) * words;
                for (std::size_t k = 0; k < words; ++k) mine[k] |= theirs[k];
            }
        }
        std::uint32_t count = 0;
        for (std::size_t k = 0; k < words; ++k) count += static_cast<std::uint32_t>(std::popcount(mine[k]));
        size_of[c] = count;
    }
    ReachCounter::Components out;
    out.of = std::move(component);
    out.closure_size = std::move(size_of);
    out.member_start = std::move(member_start);
    out.member_list = std::move(member_list);
    out.hubs.resize(component_count);
    return out;
}

}  // namespace

ReachCounter::ReachCounter(const GraphView& view) {
    const vibe::CompiledGraph& graph = view.graph();
    state_count_ = graph.state_count();
    offsets_.assign(state_count_ + 1, 0);
    bool negative = false;
    for (StateId s = 0; s < state_count_; ++s) {
        // Arcs come ordered by target, so parallel ones are neighbours.
        for (const vibe::Arc& arc : graph.arcs_from(s)) {
            if (!view.arc_active(s, arc)) continue;
            const double w = view.arc_cost(arc);
            if (std::isnan(w)) continue;  // never within any budget, never an error
            negative = negative || w < 0.0;
            if (w > 0.0 && w < least_positive_) least_positive_ = w;
            if (arcs_.size() > offsets_[s] && arcs_.back().to == arc.to) {
                arcs_.back().cost = std::min(arcs_.back().cost, w);
            } else {
                arcs_.push_back({arc.to, w});
            }
        }
        offsets_[s + 1] = arcs_.size();
    }
    negative_ = negative;
    // A negative arc must be met wherever the full search would meet it, so
    // searches then run to the end.
    if (!negative && state_count_ <= kClosureStates) components_ = components(state_count_, offsets_, arcs_);
    cost_.assign(state_count_, 0.0);
    stamp_.assign(state_count_, 0);
}

bool ReachCounter::integral() {
    if (!levels_found_) {
        levels_found_ = true;
        if (!negative_) find_levels();
    }
    return integral_;
}

namespace {

// A positive finite double as an odd whole number times a power of two.
struct OddParts {
    std::uint64_t odd;
    int exponent;
};
OddParts odd_parts(double x) {
    const auto bits = std::bit_cast<std::uint64_t>(x);
    const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    int exponent = -1074;
    if (biased != 0) {
        mantissa |= std::uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    const int zeros = std::countr_zero(mantissa);
    return {mantissa >> zeros, exponent + zeros};
}

}  // namespace

void ReachCounter::find_levels() {
    // The distinct positive finite costs (more than kMaxArcLevel + 1 of them
    // cannot all be levels up to it), in a small open-addressing table that
    // grows as they come, and each arc's entry.
    constexpr std::uint32_t kNoCost = std::numeric_limits<std::uint32_t>::max();
    std::size_t slots = 16;
    int shift = 60;                                    // 64 - log2(slots): the product's top bits
    std::vector<std::uint32_t> table(slots, kNoCost);  // index into `distinct`
    std::vector<std::uint64_t> distinct;               // the costs' bits
    const auto find = [&](std::uint64_t bits) {
        std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ULL) >> shift);
        while (table[slot] != kNoCost && distinct[table[slot]] != bits) slot = (slot + 1) & (slots - 1);
        return slot;
    };
    std::vector<std::uint32_t> entry(arcs_.size(), kNoCost);
    for (std::size_t i = 0; i < arcs_.size(); ++i) {
        const double w = arcs_[i].cost;
        if (!(w > 0.0) || std::isinf(w)) continue;
        const auto bits = std::bit_cast<std::uint64_t>(w);
        std::size_t slot = find(bits);
        if (table[slot] == kNoCost) {
            if (distinct.size() > kMaxArcLevel) return;
            distinct.push_back(bits);
            if (distinct.size() * 2 > slots) {
                slots *= 2;
                --shift;
                table.assign(slots, kNoCost);
                for (std::uint32_t d = 0; d + 1 < distinct.size(); ++d) table[find(distinct[d])] = d;
                slot = find(bits);
            }
            table[slot] = static_cast<std::uint32_t>(distinct.size() - 1);
        }
        entry[i] = table[slot];
    }
    // Each as an odd whole number times a power of two; all as whole numbers
    // of units of the lowest power, below 2^52; their greatest common
    // divisor is the step, and each cost a number of steps.
    int lowest = 0;
    for (std::size_t d = 0; d < distinct.size(); ++d) {
        const int e = odd_parts(std::bit_cast<double>(distinct[d])).exponent;
        lowest = d == 0 ? e : std::min(lowest, e);
    }
    std::uint64_t divisor = 0;
    for (std::uint64_t& bits : distinct) {
        const OddParts parts = odd_parts(std::bit_cast<double>(bits));
        const int up = parts.exponent - lowest;
        if (up >= 52 || (parts.odd >> (52 - up)) != 0) return;
        bits = parts.odd << up;  // from here on, the cost in units
        divisor = std::gcd(divisor, bits);
    }
    if (divisor == 0) divisor = 1;  // no positive cost
    if (divisor >= kMaxStepUnits) return;
    std::uint32_t most = 0;
    for (std::uint64_t& units : distinct) {
        units /= divisor;  // from here on, the cost in steps
        if (units > kMaxArcLevel) return;
        most = std::max(most, static_cast<std::uint32_t>(units));
    }
    std::vector<std::uint32_t>& levels = entry;
    for (std::size_t i = 0; i < arcs_.size(); ++i) {
        if (entry[i] != kNoCost)
            levels[i] = static_cast<std::uint32_t>(distinct[entry[i]]);
        else
            levels[i] = std::isinf(arcs_[i].cost) ? kInfiniteLevel : 0;
    }
    integral_ = true;
    max_arc_level_ = most;
    step_units_ = divisor;
    step_ = std::ldexp(static_cast<double>(divisor), lowest);
    levels_ = std::move(levels);
    // Path costs stay whole multiples of the step, below 2^52 of its units.
    level_limit_ = (std::uint64_t{1} << 52) / step_units_ - max_arc_level_;
}

std::optional<std::uint64_t> ReachCounter::level_of(double budget, std::uint64_t limit) const {
    // Products k * step_ below are exact: k * step_units_ < 2^53.
    limit = std::min(limit, level_limit_);
    const double q = std::floor(budget / step_);
    if (!(q <= static_cast<double>(limit) + 1.0)) return std::nullopt;
    auto k = static_cast<std::uint64_t>(q);
    while (static_cast<double>(k + 1) * step_ <= budget) ++k;
    while (k > 0 && static_cast<double>(k) * step_ > budget) --k;
    if (k > limit) return std::nullopt;
    return k;
}

std::optional<std::size_t> ReachCounter::from_table(StateId start, double budget) const {
    if (!has_table_) return std::nullopt;
    if (!(budget >= 0.0)) return 1;  // NaN or negative: the start alone (no cost is negative here)
    if (std::isinf(budget)) return std::nullopt;  // arcs of an infinite cost fit it too
    std::uint64_t k = table_levels_;
    if (!table_fixed_ || budget < static_cast<double>(table_levels_) * step_) {
        const std::optional<std::uint64_t> level = level_of(budget, table_levels_);
        if (!level) return std::nullopt;
        k = *level;
    }
    return table_[k * state_count_ + start];
}

std::size_t ReachCounter::shortcut(StateId start, double budget) {
    if (!components_) return 0;
    const std::uint32_t c = components_->of[start];
    const std::size_t everything = components_->closure_size[c];
    // Every path fits an infinite budget.
    if (budget == std::numeric_limits<double>::infinity()) return everything;
    if (components_->member_count(c) >= kHubMembers) {
        if (!components_->hubs[c]) components_->hubs[c] = make_hub(c);
        const Hub& hub = *components_->hubs[c];
        // start -> hub -> any state it reaches, all within the budget.
        const double back = hub.to_hub[start];
        if ((back + hub.farthest) * kHubSlack <= budget) return everything;
    }
    return 0;
}

std::optional<std::size_t> ReachCounter::count(StateId start, double budget) {
    poll_cancellation();
    if (start >= state_count_) throw std::out_of_range("search start is not a state of the graph");
    if (has_table_)
        if (const auto counted = from_table(start, budget)) return *counted;
    std::size_t everything = state_count_ + 1;
    if (components_) {
        if (const std::size_t settled = shortcut(start, budget)) return settled;
        everything = components_->closure_size[components_->of[start]];
    }
    // A few searches are not worth working out the levels for.
    if (budget >= 0.0 && ++searches_ > kSearchesBeforeLevels && integral())
        if (const auto level = level_of(budget, level_limit_)) return search_levels(start, *level, everything);
    return search(start, budget, everything);
}

std::optional<std::size_t> ReachCounter::count_sorted(StateId start, double budget) {
    poll_cancellation();
    if (start >= state_count_) throw std::out_of_range("search start is not a state of the graph");
    if (negative_ || !(budget >= 0.0) || std::isinf(budget)) return count(start, budget);
    if (const auto counted = from_table(start, budget)) return *counted;
    if (const std::size_t settled = shortcut(start, budget)) return settled;
    // A single budget is one bounded search; from the second on, one full
    // search answers them all.
    if (sorted_start_ != start && asked_start_ != start) {
        asked_start_ = start;
        return count(start, budget);
    }
    if (sorted_start_ != start) {
        // One search as far as it goes; its least costs, sorted.
        sorted_start_ = start;
        sorted_costs_.clear();
        if (integral()) {
            search_levels(start, level_limit_, state_count_ + 1);
            for (StateId v = 0; v < state_count_; ++v)
                if (stamp_[v] == search_ && v != start)
                    sorted_costs_.push_back(static_cast<double>(level_[v]) * step_);
            sorted_limit_ = static_cast<double>(level_limit_) * step_;
        } else {
            search(start, std::numeric_limits<double>::max(), state_count_ + 1);
            for (StateId v = 0; v < state_count_; ++v)
                if (stamp_[v] == search_ && v != start) sorted_costs_.push_back(cost_[v]);
            sorted_limit_ = std::numeric_limits<double>::max();
        }
        std::sort(sorted_costs_.begin(), sorted_costs_.end());
    }
    if (!(budget <= sorted_limit_)) return count(start, budget);
    return 1 + static_cast<std::size_t>(std::upper_bound(sorted_costs_.begin(), sorted_costs_.end(), budget) -
                                        sorted_costs_.begin());
}

void ReachCounter::prepare(double budget, std::span<const StateId> starts, bool always) {
    if (!(budget >= 0.0) || std::isinf(budget) || negative_) return;
    // The same announcement again (the pipeline's, then the frontier's).
    if (prepared_ && *prepared_ == budget && prepared_starts_ == starts.size() && !always) return;
    prepared_ = budget;
    prepared_starts_ = starts.size();
    const std::size_t n = state_count_;
    const std::size_t words = (n + 63) / 64;
    const double size = static_cast<double>(n + arcs_.size());
    // The step is at most the least positive cost, so the levels are at
    // least the budget over it: past that, the pass costs more than a search
    // from every start.
    if (!always && std::isfinite(least_positive_) &&
        (budget / least_positive_ + 1.0) * static_cast<double>(words) >
            static_cast<double>(starts.size()) * kSearchPerWord)
        return;
    // The searches the shortcuts leave.
    std::size_t searches = 0;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (i % 64 == 0) poll_cancellation();
        if (starts[i] < n && shortcut(starts[i], budget) == 0) ++searches;
    }
    if ((searches == 0 && !always) || !integral()) return;
    const std::optional<std::uint64_t> levels = level_of(budget, kMaxTableLevels);
    if (!levels) return;
    if (has_table_ && (table_fixed_ || table_levels_ >= *levels)) return;
    const double ring_bytes = static_cast<double>(max_arc_level_ + 1) * static_cast<double>(n * words * 8);
    const double table_bytes = static_cast<double>(*levels + 1) * static_cast<double>(n) * 4.0;
    if (ring_bytes > kMaxLevelBytes || table_bytes > kMaxLevelBytes) return;
    // Those searches against the pass over every level.
    const double pass = static_cast<double>(*levels + 1) * size * static_cast<double>(words);
    const double search = static_cast<double>(searches) * size * kSearchPerWord;
    if (pass > search && !always) return;
    build_level_counts(*levels);
}

namespace {

// One level of the bitset pass: the states within k levels of each state,
// from the rows of the levels below (`rows[d]` is level k - d, `rows[0]`
// this one), and its count; whether some count grew. The states come part
// by part (see `build_level_counts`), each with its arcs as the offset of
// the target's row and the arc's levels, cheapest first; arcs of no cost
// inside a part are left out. `Words` is the row length when fixed at
// compile time (0: `words`).
struct LevelPass {
    struct Arc {
        std::uint32_t row;    // the target's row offset: target * words
        std::uint32_t level;
    };
    std::size_t words;
    bool singletons;                        // every part is one state
    std::vector<std::uint32_t> part_start;  // per part + 1, into `members`
    std::vector<std::uint32_t> members;     // states, part by part
    std::vector<std::uint32_t> arc_start;   // per member + 1
    std::vector<Arc> arcs;
    std::vector<std::uint64_t> acc;         // a row, when `words` is not fixed
};

// The union of the rows the arcs [first, last) lead to into `acc`; arcs
// dearer than k are left out when `Check` (they come last).
template <std::size_t Words, bool Check>
[[gnu::always_inline]] inline void gather(const LevelPass::Arc* first, const LevelPass::Arc* last, std::uint64_t k,
                                          const std::uint64_t* const* rows, std::size_t words, std::uint64_t* acc) {
    for (; first != last; ++first) {
        if (Check && first->level > k) break;
        const std::uint64_t* from = rows[first->level] + first->row;
        for (std::size_t w = 0; w < words; ++w) acc[w] |= from[w];
    }
}

template <std::size_t Words, bool Check>
[[gnu::always_inline]] inline std::uint64_t level_rows(LevelPass& p, std::uint64_t k, const std::uint64_t* const* rows,
                                                       std::uint32_t* counts) {
    const std::size_t words = Words != 0 ? Words : p.words;
    std::uint64_t* const now = const_cast<std::uint64_t*>(rows[0]);
    std::uint64_t total = 0;
    const LevelPass::Arc* const arcs = p.arcs.data();
    const std::uint32_t* const arc_start = p.arc_start.data();
    const std::uint32_t* const members = p.members.data();
    // The union of the rows the part's arcs lead to, in registers when the
    // row length is fixed; then the part's own states.
    std::uint64_t fixed_row[Words != 0 ? Words : 1];
    std::uint64_t* const acc = Words != 0 ? fixed_row : p.acc.data();
    if (p.singletons) {
        const std::size_t count_of_members = p.members.size();
        for (std::size_t m = 0; m < count_of_members; ++m) {
            for (std::size_t w = 0; w < words; ++w) acc[w] = 0;
            gather<Words, Check>(arcs + arc_start[m], arcs + arc_start[m + 1], k, rows, words, acc);
            const std::uint32_t v = members[m];
            std::uint64_t* const out = now + std::size_t{v} * words;
            for (std::size_t w = 0; w < words; ++w) out[w] = acc[w];
            out[v / 64] |= std::uint64_t{1} << (v % 64);
            std::uint32_t count = 0;
            for (std::size_t w = 0; w < words; ++w) count += static_cast<std::uint32_t>(std::popcount(out[w]));
            counts[v] = count;
            total += count;
        }
        return total;
    }
    const std::size_t part_count = p.part_start.size() - 1;
    for (std::size_t c = 0; c < part_count; ++c) {
        const std::uint32_t first = p.part_start[c];
        const std::uint32_t last = p.part_start[c + 1];
        for (std::size_t w = 0; w < words; ++w) acc[w] = 0;
        for (std::uint32_t m = first; m < last; ++m)
            gather<Words, Check>(arcs + arc_start[m], arcs + arc_start[m + 1], k, rows, words, acc);
        std::uint64_t* const out = now + std::size_t{members[first]} * words;
        for (std::size_t w = 0; w < words; ++w) out[w] = acc[w];
        for (std::uint32_t m = first; m < last; ++m) out[members[m] / 64] |= std::uint64_t{1} << (members[m] % 64);
        std::uint32_t count = 0;
        for (std::size_t w = 0; w < words; ++w) count += static_cast<std::uint32_t>(std::popcount(out[w]));
        for (std::uint32_t m = first; m < last; ++m) {
            const std::uint32_t v = members[m];
            if (m != first) std::copy(out, out + words, now + std::size_t{v} * words);
            counts[v] = count;
            total += count;
        }
    }
    return total;
}

// The sum of the level's counts (they only grow with the level, so an
// equal sum means equal sets).
template <std::size_t Words>
[[gnu::always_inline]] inline std::uint64_t level_rows_k(LevelPass& p, std::uint64_t k,
                                                         const std::uint64_t* const* rows, std::uint32_t* counts,
                                                         std::uint32_t dearest) {
    return k < dearest ? level_rows<Words, true>(p, k, rows, counts) : level_rows<Words, false>(p, k, rows, counts);
}

[[gnu::always_inline]] inline std::uint64_t level_rows_any(LevelPass& p, std::uint64_t k,
                                                           const std::uint64_t* const* rows, std::uint32_t* counts,
                                                           std::uint32_t dearest) {
    switch (p.words) {
        case 1: return level_rows_k<1>(p, k, rows, counts, dearest);
        case 2: return level_rows_k<2>(p, k, rows, counts, dearest);
        case 3: return level_rows_k<3>(p, k, rows, counts, dearest);
        case 4: return level_rows_k<4>(p, k, rows, counts, dearest);
        case 5: return level_rows_k<5>(p, k, rows, counts, dearest);
        case 6: return level_rows_k<6>(p, k, rows, counts, dearest);
        case 7: return level_rows_k<7>(p, k, rows, counts, dearest);
        case 8: return level_rows_k<8>(p, k, rows, counts, dearest);
        default: return level_rows_k<0>(p, k, rows, counts, dearest);
    }
}

using LevelRows = std::uint64_t (*)(LevelPass&, std::uint64_t, const std::uint64_t* const*, std::uint32_t*,
                                    std::uint32_t);

std::uint64_t level_rows_plain(LevelPass& p, std::uint64_t k, const std::uint64_t* const* rows,
                               std::uint32_t* counts, std::uint32_t dearest) {
    return level_rows_any(p, k, rows, counts, dearest);
}

// The same with the processor's population count instruction and wider
// vectors, where it has them.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
[[gnu::target("popcnt")]] std::uint64_t level_rows_popcnt(LevelPass& p, std::uint64_t k,
                                                          const std::uint64_t* const* rows, std::uint32_t* counts,
                                                          std::uint32_t dearest) {
    return level_rows_any(p, k, rows, counts, dearest);
}
[[gnu::target("avx2,popcnt")]] std::uint64_t level_rows_avx2(LevelPass& p, std::uint64_t k,
                                                             const std::uint64_t* const* rows, std::uint32_t* counts,
                                                             std::uint32_t dearest) {
    return level_rows_any(p, k, rows, counts, dearest);
}
// The widest form the processor runs.
LevelRows level_rows_for_this_processor() {
    static const LevelRows best = __builtin_cpu_supports("avx2")     ? level_rows_avx2
                                  : __builtin_cpu_supports("popcnt") ? level_rows_popcnt
                                                                     : level_rows_plain;
    return best;
}
#else
LevelRows level_rows_for_this_processor() { return level_rows_plain; }
#endif

}  // namespace

void ReachCounter::build_level_counts(std::uint64_t levels) {
    const std::size_t n = state_count_;
    const std::size_t words = (n + 63) / 64;
    const std::size_t ring = std::size_t{max_arc_level_} + 1;
    // Arcs of no cost join states into parts that reach the same states at
    // every level; parts come after every part such arcs lead to.
    const Parts parts = strong_parts(n, offsets_, arcs_, [&](std::size_t i) { return levels_[i] == 0; });
    LevelPass pass;
    pass.words = words;
    pass.singletons = parts.member_start.size() == n + 1;
    pass.part_start = parts.member_start;
    pass.members = parts.member_list;
    pass.arc_start.reserve(n + 1);
    pass.arc_start.push_back(0);
    pass.arcs.reserve(arcs_.size());
    for (std::uint32_t c = 0; c + 1 < parts.member_start.size(); ++c) {
        for (std::uint32_t m = parts.member_start[c]; m < parts.member_start[c + 1]; ++m) {
            const std::uint32_t v = parts.member_list[m];
            const std::size_t from = pass.arcs.size();
            for (std::size_t i = offsets_[v]; i < offsets_[v + 1]; ++i) {
                const std::uint32_t d = levels_[i];
                const std::uint32_t u = arcs_[i].to;
                if (d == kInfiniteLevel || (d == 0 && parts.of[u] == c)) continue;
                pass.arcs.push_back({static_cast<std::uint32_t>(std::size_t{u} * words), d});
            }
            // Cheapest first, so that a level stops at the first arc dearer than itself.
            std::sort(pass.arcs.begin() + static_cast<std::ptrdiff_t>(from), pass.arcs.end(),
                      [](const LevelPass::Arc& a, const LevelPass::Arc& b) {
                          return a.level != b.level ? a.level < b.level : a.row < b.row;
                      });
            pass.arc_start.push_back(static_cast<std::uint32_t>(pass.arcs.size()));
        }
    }
    pass.acc.assign(words, 0);
    std::vector<std::uint64_t> bits(ring * n * words, 0);
    const LevelRows rows_of = level_rows_for_this_processor();
    std::vector<const std::uint64_t*> rows(ring);
    table_.assign(static_cast<std::size_t>(levels + 1) * n, 0);
    std::uint64_t unchanged = 0;  // levels in a row equal to the one before
    std::uint64_t last = levels;
    bool fixed = false;
    std::uint64_t total_below = 0;
    for (std::uint64_t k = 0; k <= levels; ++k) {
        poll_cancellation();
        for (std::size_t d = 0; d < ring && d <= k; ++d) rows[d] = bits.data() + ((k - d) % ring) * n * words;
        const std::uint64_t total = rows_of(pass, k, rows.data(), table_.data() + k * n, max_arc_level_);
        unchanged = k > 0 && total == total_below ? unchanged + 1 : 0;
        total_below = total;
        // Each level is made of the max_arc_level_ levels below it (and
        // itself): once that many in a row are alike, so are all later ones.
        if (unchanged >= max_arc_level_) {
            last = k;
            fixed = true;
            break;
        }
    }
    table_.resize(static_cast<std::size_t>(last + 1) * n);
    table_.shrink_to_fit();
    table_levels_ = last;
    table_fixed_ = fixed;
    has_table_ = true;
}

ReachCounter::Hub ReachCounter::make_hub(std::uint32_t component) {
    // The least costs from the hub to everything it reaches, and to the hub
    // from the members of its component (paths between members stay inside).
    const std::span<const StateId> members(
        components_->member_list.data() + components_->member_start[component], components_->member_count(component));
    const StateId hub_state = members.front();
    Hub hub;
    search(hub_state, std::numeric_limits<double>::infinity(), state_count_ + 1);
    hub.farthest = 0.0;
    for (StateId v = 0; v < state_count_; ++v)
        if (stamp_[v] == search_) hub.farthest = std::max(hub.farthest, cost_[v]);

    std::vector<std::uint8_t> member(state_count_, 0);
    for (const StateId v : members) member[v] = 1;
    // The arcs inside the component, reversed and grouped by their target:
    // into_arcs[into_start[v] .. into_start[v + 1]) enter v, in the order of
    // the members and then of their arcs.
    std::vector<std::uint32_t> into_start(state_count_ + 1, 0);
    for (const StateId v : members)
        for (std::size_t i = offsets_[v]; i < offsets_[v + 1]; ++i)
            if (member[arcs_[i].to] != 0) ++into_start[arcs_[i].to + 1];
    for (std::size_t v = 0; v < state_count_; ++v) into_start[v + 1] += into_start[v];
    std::vector<Arc> into_arcs(into_start[state_count_]);
    {
        std::vector<std::uint32_t> fill(into_start.begin(), into_start.end() - 1);
        for (const StateId v : members)
            for (std::size_t i = offsets_[v]; i < offsets_[v + 1]; ++i)
                if (member[arcs_[i].to] != 0) into_arcs[fill[arcs_[i].to]++] = {v, arcs_[i].cost};
    }
    hub.to_hub.assign(state_count_, std::numeric_limits<double>::infinity());
    const auto later = [](const Entry& a, const Entry& b) { return a.cost > b.cost; };
    heap_.clear();
    hub.to_hub[hub_state] = 0.0;
    heap_.push_back({0.0, hub_state});
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const Entry e = heap_.back();
        heap_.pop_back();
        if (hub.to_hub[e.id] < e.cost) continue;
        for (std::uint32_t i = into_start[e.id]; i < into_start[e.id + 1]; ++i) {
            const Arc& arc = into_arcs[i];
            const double next = e.cost + arc.cost;
            if (next < hub.to_hub[arc.to]) {
                hub.to_hub[arc.to] = next;
                heap_.push_back({next, arc.to});
                std::push_heap(heap_.begin(), heap_.end(), later);
            }
        }
    }
    return hub;
}

std::optional<std::size_t> ReachCounter::search(StateId start, double budget, std::size_t everything) {
    if (++search_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        search_ = 1;
    }
    const auto later = [](const Entry& a, const Entry& b) { return a.cost > b.cost; };
    heap_.clear();
    stamp_[start] = search_;
    cost_[start] = 0.0;
    std::size_t reached = 1;
    if (reached == everything) return reached;
    heap_.push_back({0.0, start});
    while (!heap_.empty()) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        const Entry e = heap_.back();
        heap_.pop_back();
        if (cost_[e.id] < e.cost) continue;  // stale
        for (std::size_t i = offsets_[e.id]; i < offsets_[e.id + 1]; ++i) {
            const Arc& arc = arcs_[i];
            if (arc.cost < 0.0) return std::nullopt;
            const double next = e.cost + arc.cost;
            if (!(next <= budget)) continue;
            if (stamp_[arc.to] == search_) {
                if (cost_[arc.to] <= next) continue;
            } else {
                stamp_[arc.to] = search_;
                if (++reached == everything) return reached;
            }
            cost_[arc.to] = next;
            heap_.push_back({next, arc.to});
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
    }
    return reached;
}

std::size_t ReachCounter::search_levels(StateId start, std::uint64_t level, std::size_t everything) {
    if (++search_ == 0) {
        std::fill(stamp_.begin(), stamp_.end(), 0);
        search_ = 1;
    }
    if (level_.size() != state_count_) level_.assign(state_count_, 0);
    const std::size_t ring = std::size_t{max_arc_level_} + 1;
    if (buckets_.size() != ring) buckets_.assign(ring, {});
    for (std::vector<StateId>& b : buckets_) b.clear();
    stamp_[start] = search_;
    level_[start] = 0;
    std::size_t reached = 1;
    if (reached == everything) return reached;
    buckets_[0].push_back(start);
    std::size_t pending = 1;
    // Buckets by level, a ring of one more than the dearest arc; a state
    // whose level has since dropped is skipped where it was queued before.
    for (std::uint64_t now = 0; pending > 0; ++now) {
        std::vector<StateId>& bucket = buckets_[now % ring];
        for (std::size_t k = 0; k < bucket.size(); ++k) {  // arcs of no cost add to this bucket
            const StateId v = bucket[k];
            if (level_[v] != now) continue;
            for (std::size_t i = offsets_[v]; i < offsets_[v + 1]; ++i) {
                const std::uint32_t d = levels_[i];
                if (d == kInfiniteLevel) continue;
                const std::uint64_t next = now + d;
                if (next > level) continue;
                const StateId to = arcs_[i].to;
                if (stamp_[to] == search_) {
                    if (level_[to] <= next) continue;
                } else {
                    stamp_[to] = search_;
                    if (++reached == everything) return reached;
                }
                level_[to] = next;
                buckets_[next % ring].push_back(to);
                ++pending;
            }
        }
        pending -= bucket.size();
        bucket.clear();
    }
    return reached;
}

}  // namespace quorlin::reach
