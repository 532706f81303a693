#include "reachability/reach_counter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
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

// The strongly connected components and how many states each reaches
// through the arcs (its own included): components (Tarjan, without recursion) are finished
// after every component they reach, so each one's reach is its own states
// plus the reach of the components its arcs enter.
template <class Arc>
ReachCounter::Components components(std::size_t n, const std::vector<std::size_t>& offsets,
                                    const std::vector<Arc>& arcs) {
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
                const std::uint32_t t = arcs[next++].to;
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
            const double w = graph.arc_cost(arc);
            if (std::isnan(w)) continue;  // never within any budget, never an error
            negative = negative || w < 0.0;
            if (arcs_.size() > offsets_[s] && arcs_.back().to == arc.to) {
                arcs_.back().cost = std::min(arcs_.back().cost, w);
            } else {
                arcs_.push_back({arc.to, w});
            }
        }
        offsets_[s + 1] = arcs_.size();
    }
    // A negative arc must be met wherever the full search would meet it, so
    // searches then run to the end.
    if (!negative && state_count_ <= kClosureStates) components_ = components(state_count_, offsets_, arcs_);
    cost_.assign(state_count_, 0.0);
    stamp_.assign(state_count_, 0);
}

std::optional<std::size_t> ReachCounter::count(StateId start, double budget) {
    poll_cancellation();
    if (start >= state_count_) throw std::out_of_range("search start is not a state of the graph");
    if (!components_) return search(start, budget, state_count_ + 1);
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
    return search(start, budget, everything);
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

}  // namespace quorlin::reach
