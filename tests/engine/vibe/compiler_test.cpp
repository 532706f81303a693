#include "vibe/compiler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vibe/conditions.hpp"
#include "vibe/effects.hpp"

namespace quorlin::vibe {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

VariableDefinition var(json::Value initial, double d = 1.0, std::optional<double> min = std::nullopt,
                       std::optional<double> max = std::nullopt) {
    VariableDefinition v;
    v.initial = std::move(initial);
    v.discretization = d;
    v.min = min;
    v.max = max;
    return v;
}

ActionDefinition action(const char* name, EffectMap effects, std::map<std::string, double> cost = {},
                        std::optional<std::vector<std::string>> pre = std::nullopt) {
    ActionDefinition a;
    a.name = name;
    a.effects = std::move(effects);
    a.cost = std::move(cost);
    a.preconditions = std::move(pre);
    return a;
}

TransitionDefinition recurring(const char* name, EffectMap effects) {
    TransitionDefinition t;
    t.name = name;
    t.type = TransitionType::Recurring;
    t.effects = std::move(effects);
    return t;
}

Effect add(EffectValue v) { return {EffectOp::Add, std::move(v)}; }
Effect set(EffectValue v) { return {EffectOp::Set, std::move(v)}; }

std::vector<std::string> keys_in_order(const CompiledGraph& g) {
    std::vector<std::string> out;
    for (StateId id = 0; id < g.state_count(); ++id) out.push_back(g.key(id));
    return out;
}

// The same states, pruned count and edges, one by one in creation order.
void expect_same_graph(const CompiledGraph& g, const CompiledGraph& h) {
    EXPECT_EQ(g.cap_pruned(), h.cap_pruned());
    ASSERT_EQ(keys_in_order(g), keys_in_order(h));
    ASSERT_EQ(g.edge_count(), h.edge_count());
    for (EdgeId i = 0; i < g.edge_count(); ++i) {
        const GraphEdge a = g.edge(i);
        const GraphEdge b = h.edge(i);
        ASSERT_EQ(std::tie(a.from, a.to, a.action), std::tie(b.from, b.to, b.action)) << "edge " << i;
    }
}

struct EdgeText {
    std::string from;
    std::string to;
    double cost;
    bool idle;
    friend bool operator==(const EdgeText&, const EdgeText&) = default;
};

std::vector<EdgeText> edge_texts(const CompiledGraph& g) {
    std::vector<EdgeText> out;
    for (EdgeId i = 0; i < g.edge_count(); ++i) {
        const GraphEdge e = g.edge(i);
        out.push_back({g.key(e.from), g.key(e.to), e.cost, !e.action});
    }
    return out;
}

TEST(VibeCompiler, NothingToDoGivesOneState) {
    VibeSchema s;
    s.variables["x"] = var(2.0);
    s.variables["f"] = var(false);
    const CompiledGraph g = compile_schema(s);
    EXPECT_EQ(g.state_count(), 1u);
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_EQ(g.pruned(), 0u);
    EXPECT_EQ(g.cap_pruned(), 0u);

    // The initial state is stored unsnapped; the idle step snaps it.
    s.variables["x"] = var(0.3);
    const CompiledGraph off_grid = compile_schema(s);
    EXPECT_EQ(off_grid.key(off_grid.initial_id()), "f:false|x:0.3000");
    ASSERT_EQ(edge_texts(off_grid), (std::vector<EdgeText>{{"f:false|x:0.3000", "f:false|x:0.0000", 0.0, true}}));

    VibeSchema empty;
    const CompiledGraph e = compile_schema(empty);
    EXPECT_EQ(e.state_count(), 1u);
    EXPECT_EQ(e.key(0), "");
}

TEST(VibeCompiler, ExploresBreadthFirstWithSnappedSuccessors) {
    VibeSchema s;
    s.variables["x"] = var(0.3, 1.0, 0.0, 3.0);
    s.variables["flag"] = var(true);
    s.actions.push_back(action("up", {{"x", add(1.0)}}, {{"money", 2.0}}));
    s.actions.push_back(action("stay", {}, {}));
    s.actions.push_back(action("gated", {{"x", set(0.0)}}, {}, std::vector<std::string>{"x >= 3"}));
    const CompiledGraph g = compile_schema(s);
    // 0.3 -> 1.3 snaps to 1; the idle step snaps 0.3 to 0.
    EXPECT_EQ(keys_in_order(g), (std::vector<std::string>{"flag:true|x:0.0000", "flag:true|x:0.3000",
                                                         "flag:true|x:1.0000", "flag:true|x:2.0000",
                                                         "flag:true|x:3.0000"}));
    const std::string a = "flag:true|x:0.3000", b0 = "flag:true|x:0.0000", b1 = "flag:true|x:1.0000",
                      b2 = "flag:true|x:2.0000", b3 = "flag:true|x:3.0000";
    const std::vector<EdgeText> expected = {
        {a, b1, 2.0, false},   // 1.3 snaps to 1
        {a, b0, 0.0, false},   // a no-op action still snaps its successor
        {a, b0, 0.0, true},    // idle step
        {b1, b2, 2.0, false},  // idle steps that change nothing add no edge
        {b1, b1, 0.0, false},  // a no-op action on a snapped state: self-loop
        {b0, b1, 2.0, false},
        {b0, b0, 0.0, false},
        {b2, b3, 2.0, false},
        {b2, b2, 0.0, false},
        {b3, b3, 2.0, false},  // clamped at max
        {b3, b3, 0.0, false},
        {b3, b0, 0.0, false},  // the precondition holds at 3
    };
    EXPECT_EQ(edge_texts(g), expected);
    // Every key reads back to its id.
    for (StateId id = 0; id < g.state_count(); ++id) EXPECT_EQ(g.find(g.key(id)), id);
    EXPECT_EQ(g.find("flag:true|x:0.30000"), std::nullopt);
    EXPECT_EQ(g.find("flag:true|x:7.0000"), std::nullopt);
    EXPECT_EQ(g.find("x:1.0000"), std::nullopt);
}

TEST(VibeCompiler, KeyOrderIsByteOrder) {
    VibeSchema s;
    s.variables["x"] = var(-1.0);
    s.variables["s"] = var(json::Array{1});
    s.actions.push_back(action("up", {{"x", add(4.0)}}, {}, std::vector<std::string>{"x < 12"}));
    s.actions.push_back(action("blank", {{"x", set("s")}}, {}, std::vector<std::string>{"x > 10"}));
    s.actions.push_back(action("nan", {{"x", add(kNaN)}}, {}, std::vector<std::string>{"x == 0"}));
    const CompiledGraph g = compile_schema(s);
    // -1 +4 -> 3, 7, 11, 15; 11 and 15 set x from a non-number: 0; then 4, 8, 12; 0 + NaN: null.
    EXPECT_EQ(keys_in_order(g), (std::vector<std::string>{
                                    "s:[1]|x:-1.0000", "s:[1]|x:0.0000", "s:[1]|x:11.0000", "s:[1]|x:12.0000",
                                    "s:[1]|x:15.0000", "s:[1]|x:3.0000", "s:[1]|x:4.0000", "s:[1]|x:7.0000",
                                    "s:[1]|x:8.0000", "s:[1]|x:null"}));
    for (StateId id = 0; id < g.state_count(); ++id) EXPECT_EQ(g.find(g.key(id)), id);
}

TEST(VibeCompiler, StatesMergeWhenTheirKeysMatch) {
    // 1e-5 and 2e-5 both print as 0.0000: one state with two self-loops.
    VibeSchema s;
    s.variables["x"] = var(0.0, 1e-9);
    s.actions.push_back(action("a", {{"x", add(1e-5)}}));
    s.actions.push_back(action("b", {{"x", add(2e-5)}}));
    const CompiledGraph g = compile_schema(s);
    EXPECT_EQ(g.state_count(), 1u);
    EXPECT_EQ(g.edge_count(), 2u);
    EXPECT_EQ(g.cells(0)[0].number(), 0.0);  // the first value found is kept
}

TEST(VibeCompiler, IdsFollowKeyByteOrderAcrossKinds) {
    const double two64 = 18446744073709551616.0;
    for (json::Value initial : {json::Value("a"), json::Value(true), json::Value(json::Array{}),
                                json::Value(json::Object{}), json::Value(kNaN), json::Value(-kInf),
                                json::Value(nullptr)}) {
        VibeSchema s;
        s.variables["x"] = var(initial);
        s.variables["y"] = var(1.0);
        for (double v : {-1.0, 2.0, 10.0, 1e300, two64, two64 - 2048.0, -0.0}) {
            s.actions.push_back(action("set", {{"x", set(v)}}));
        }
        s.actions.push_back(action("nan", {{"x", {EffectOp::Multiply, kNaN}}}));
        s.actions.push_back(action("y", {{"y", add(1.0)}}, {}, std::vector<std::string>{"y < 3"}));
        const CompiledGraph g = compile_schema(s);
        const std::vector<std::string> keys = keys_in_order(g);
        SCOPED_TRACE(keys.front());
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
        for (StateId id = 0; id < g.state_count(); ++id) EXPECT_EQ(g.find(keys[id]), id);
        EXPECT_EQ(g.state(g.initial_id()).value(1), json::Value(1.0));
    }
}

TEST(VibeCompiler, EdgeCostUsesThePrimaryResource) {
    struct Case {
        std::vector<std::string> resources;
        std::map<std::string, double> cost;
        double edge_cost;
    };
    const Case cases[] = {
        {{"energy", "money"}, {{"money", 3.0}}, 3.0},
        {{"energy", "money"}, {{"energy", 2.0}, {"money", 3.0}}, 2.0},
        {{"energy", "money"}, {{"money", 3.0}, {"zinc", 1.0}}, 3.0},  // first entry in name order
        {{}, {{"b", 5.0}, {"a", 4.0}}, 4.0},
        {{}, {{"b", 5.0}, {"default", 6.0}}, 6.0},
        {{"energy"}, {}, 0.0},
    };
    for (const Case& c : cases) {
        VibeSchema s;
        for (const auto& r : c.resources) s.resources[r] = ResourceDefinition{10.0, 0.0, std::nullopt};
        s.variables["x"] = var(0.0);
        s.actions.push_back(action("go", {{"x", set(1.0)}}, c.cost));
        const CompiledGraph g = compile_schema(s);
        ASSERT_GT(g.edge_count(), 0u);
        EXPECT_EQ(g.edge(0).cost, c.edge_cost);
    }
    VibeSchema none;
    EXPECT_EQ(primary_resource(none), "default");
}

TEST(VibeCompiler, EdgesCarryTheirActionsWindowsAndCosts) {
    VibeSchema s;
    s.variables["x"] = var(0.0);
    ActionDefinition a = action("go", {{"x", set(1.0)}}, {{"money", 2.0}, {"time", kInf}});
    a.valid_from = 3;
    a.valid_until = 5;
    s.actions.push_back(a);
    s.transitions.push_back(recurring("drift", {}));
    const CompiledGraph g = compile_schema(s);
    ASSERT_EQ(g.edge_count(), 2u);  // 0 -> 1 and 1 -> 1
    const GraphEdge e = g.edge(0);
    ASSERT_TRUE(e.action.has_value());
    EXPECT_EQ(g.edge_window(e), (Window{3, 5}));
    const auto& costs = g.actions()[*e.action].resource_costs;
    EXPECT_EQ(costs.at("money"), json::Value(2.0));
    EXPECT_TRUE(costs.at("time").is_null());
    EXPECT_EQ(g.node_window(0), Window{});
}

TEST(VibeCompiler, HardConstraintsPruneAndSample) {
    VibeSchema s;
    s.variables["x"] = var(3.0);
    s.actions.push_back(action("down", {{"x", add(-1.0)}}));
    s.constraints.push_back({ConstraintType::Threshold, ConstraintMode::Hard, "x", ComparisonOperator::Gte, 0.0});
    s.constraints.push_back({ConstraintType::Threshold, ConstraintMode::Soft, "x", ComparisonOperator::Gte, 2.0});
    const CompiledGraph g = compile_schema(s);
    // 3, 2, 1, 0 expand; -1 is stored (reachable) but pruned when taken from the queue.
    EXPECT_EQ(g.state_count(), 5u);
    EXPECT_EQ(g.pruned(), 1u);
    ASSERT_EQ(g.samples().size(), 1u);
    const AuditSample& sample = g.samples()[0];
    EXPECT_EQ(sample.branch_id, "branch_x:-1.0000");
    EXPECT_EQ(sample.step, 0u);
    EXPECT_EQ(sample.reason, "Constraint Violation: [x violation: current=-1.00, bound=0.00]");
    EXPECT_EQ(sample.theorem, "T8");
    EXPECT_EQ(sample.violation_magnitude, 1.0);
    const StateId dead = *g.find("x:-1.0000");
    EXPECT_TRUE(g.arcs_from(dead).empty());

    // A state that violates from the start: one node, no edges.
    s.variables["x"] = var(-5.0);
    const CompiledGraph one = compile_schema(s);
    EXPECT_EQ(one.state_count(), 1u);
    EXPECT_EQ(one.edge_count(), 0u);
    EXPECT_EQ(one.pruned(), 1u);
}

TEST(VibeCompiler, KeepsTenSamplesButCountsAll) {
    VibeSchema s;
    s.variables["x"] = var(0.0, 1.0, 0.0, 30.0);
    s.actions.push_back(action("up", {{"x", add(1.0)}}));
    s.constraints.push_back({ConstraintType::NonNegative, ConstraintMode::Hard, "x", std::nullopt, std::nullopt});
    s.constraints.push_back({ConstraintType::Threshold, ConstraintMode::Hard, "x", ComparisonOperator::Lt, 10.0});
    const CompiledGraph g = compile_schema(s);
    EXPECT_EQ(g.state_count(), 11u);  // 10 is stored, pruned, never expanded
    EXPECT_EQ(g.pruned(), 1u);

    // Every new state breaks the constraint; an action still stores them.
    VibeSchema fan;
    fan.variables["x"] = var(0.0);
    for (int i = 1; i <= 12; ++i) {
        fan.actions.push_back(action("a", {{"x", set(static_cast<double>(i))}}, {}, std::vector<std::string>{"x == 0"}));
    }
    fan.constraints.push_back({ConstraintType::Threshold, ConstraintMode::Hard, "x", ComparisonOperator::Lt, 0.5});
    const CompiledGraph f = compile_schema(fan);
    EXPECT_EQ(f.state_count(), 13u);
    EXPECT_EQ(f.pruned(), 12u);
    ASSERT_EQ(f.samples().size(), MAX_AUDIT_SAMPLES);
    EXPECT_EQ(f.samples()[9].branch_id, "branch_x:10.0000");
}

TEST(VibeCompiler, IdleSuccessorBreakingAConstraintIsDropped) {
    VibeSchema s;
    s.variables["x"] = var(1.0);
    s.transitions.push_back(recurring("leak", {{"x", add(-1.0)}}));
    s.constraints.push_back({ConstraintType::Threshold, ConstraintMode::Hard, "x", ComparisonOperator::Gt, 0.5});
    const CompiledGraph g = compile_schema(s);
    EXPECT_EQ(g.state_count(), 1u);
    EXPECT_EQ(g.edge_count(), 0u);
    EXPECT_EQ(g.pruned(), 0u);
    EXPECT_TRUE(g.samples().empty());
}

TEST(VibeCompiler, StopsAtTheStateCap) {
    // Two actions reach the same new state: both drops are counted.
    VibeSchema s;
    s.variables["x"] = var(0.0);
    s.actions.push_back(action("a", {{"x", add(1.0)}}, {{"r", 1.0}}));
    s.actions.push_back(action("b", {{"x", add(1.0)}}, {{"r", 1.0}}));
    const CompiledGraph g = compile_schema(s);
    EXPECT_EQ(g.state_count(), GRAPH_NODE_CAP);
    EXPECT_EQ(g.cap_pruned(), 2u);
    EXPECT_EQ(g.edge_count(), 2 * (GRAPH_NODE_CAP - 1));
    EXPECT_TRUE(g.find("x:49999.0000").has_value());
    EXPECT_FALSE(g.find("x:50000.0000").has_value());
    EXPECT_EQ(g.key(g.initial_id()), "x:0.0000");
    EXPECT_EQ(g.key(GRAPH_NODE_CAP - 1), "x:9999.0000");  // ids follow key byte order

    // The idle step counts its drop too.
    VibeSchema t;
    t.variables["x"] = var(0.0);
    t.transitions.push_back(recurring("tick", {{"x", add(1.0)}}));
    const CompiledGraph h = compile_schema(t);
    EXPECT_EQ(h.state_count(), GRAPH_NODE_CAP);
    EXPECT_EQ(h.cap_pruned(), 1u);

    // A move without effects shares the idle step's successor, and moves
    // with the same effects share theirs: each still counts its own drop.
    // From x the tick leads to x + 1 (rest, idle) and x + 2 (jump, and
    // jump_too while x < 3): 49 998 drops jump's, 49 999 all three.
    t.actions.push_back(action("rest", {}, {{"r", 1.0}}));
    t.actions.push_back(action("jump", {{"x", add(1.0)}}, {{"r", 1.0}}));
    t.actions.push_back(action("jump_too", {{"x", add(1.0)}}, {{"r", 2.0}}, std::vector<std::string>{"x < 3"}));
    const CompiledGraph k = compile_schema(t);
    EXPECT_EQ(k.state_count(), GRAPH_NODE_CAP);
    EXPECT_EQ(k.cap_pruned(), 4u);
    EXPECT_TRUE(k.find("x:49999.0000").has_value());
    // Every state but the last two has its rest, jump and idle edges; the
    // first three their jump_too too.
    EXPECT_EQ(k.edge_count(), 3 * GRAPH_NODE_CAP - 4 + 3);
}

TEST(VibeCompiler, SurvivesHostileSchemas) {
    struct Case {
        const char* name;
        VibeSchema schema;
    };
    std::vector<Case> cases;
    const auto add_case = [&](const char* name, auto&& edit) {
        VibeSchema s;
        s.variables["x"] = var(1.0, 1.0, 0.0, 10.0);
        s.actions.push_back(action("up", {{"x", add(1.0)}}, {{"r", 1.0}}));
        edit(s);
        cases.push_back({name, std::move(s)});
    };
    for (double d : {1e308, 1e-300, 0.0, -1.0, kNaN, kInf, -kInf, 5e-324}) {
        add_case("discretization", [&](VibeSchema& s) { s.variables["x"].discretization = d; });
    }
    for (double b : {1e308, -1e308, kNaN, kInf, -kInf, 1e-300}) {
        add_case("bounds", [&](VibeSchema& s) {
            s.variables["x"].min = b;
            s.variables["x"].max = -b;
            // Grows until it is no longer finite, unless the bounds hold it.
            s.actions[0].effects["x"] = {EffectOp::Multiply, -3.0};
        });
    }
    add_case("nan effects", [](VibeSchema& s) {
        s.actions.push_back(action("nan", {{"x", {EffectOp::Multiply, kNaN}}}));
        s.actions.push_back(action("inf", {{"x", {EffectOp::Add, kInf}}}));
    });
    add_case("text initials", [](VibeSchema& s) {
        json::Value deep = json::Array{};
        for (int i = 0; i < 200; ++i) deep = json::Array{json::Object{{"k", std::move(deep)}}};
        s.variables["deep"] = var(std::move(deep));
        s.variables["str"] = var("line\n\"quoted\"|x:1.0000");
        s.variables["obj"] = var(json::Object{{"a", nullptr}});
        s.actions.push_back(action("poke", {{"str", add(1.0)}}, {}, std::vector<std::string>{"str == 0"}));
    });
    add_case("unknown names", [](VibeSchema& s) {
        s.actions.push_back(action("ghost", {{"ghost", add(1.0)}, {"x", set("ghost")}}));
        s.transitions.push_back(recurring("ghost", {{"nobody", set(3.0)}}));
        s.constraints.push_back({ConstraintType::Threshold, ConstraintMode::Hard, "nobody", std::nullopt, std::nullopt});
    });
    add_case("odd conditions", [](VibeSchema& s) {
        for (const char* text : {"", "   ", "\xE3\x80\x80", "x > 1e999999", "x < -1e-999999", "&&&&", "x >",
                                 "\xC2", "x\xC2\xA0==\xC2\xA0" "1"}) {
            s.actions.push_back(action("c", {{"x", add(2.0)}}, {}, std::vector<std::string>{text}));
            TransitionDefinition t = recurring("t", {{"x", add(0.5)}});
            t.type = TransitionType::Triggered;
            t.condition = text;
            s.transitions.push_back(t);
        }
    });
    add_case("huge values", [](VibeSchema& s) {
        s.variables["x"] = var(1e300, 1e-300, 0.0, 5.0);
        s.actions.push_back(action("grow", {{"x", {EffectOp::Multiply, 1e10}}}));
        s.actions.push_back(action("aff", {{"x", {EffectOp::Affine, "1e308, 1e308"}}}));
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CompiledGraph g = compile_schema(c.schema);
        ASSERT_GE(g.state_count(), 1u);
        ASSERT_LE(g.state_count(), GRAPH_NODE_CAP);
        for (StateId id = 0; id < g.state_count(); ++id) ASSERT_EQ(g.find(g.key(id)), id) << g.key(id);
    }
}

// The graph as a literal expansion builds it: every action's successor
// worked out on its own, every clause and constraint tested one by one,
// states told apart by their key texts. What the compiler shares between
// actions, transitions and constraints must leave exactly this.
struct LiteralGraph {
    std::vector<std::string> keys;  // sorted
    std::vector<std::tuple<std::string, std::string, std::optional<std::uint32_t>>> edges;  // creation order
    std::uint64_t pruned = 0;
    std::uint64_t cap_pruned = 0;
    std::vector<std::string> reasons;
};

bool literal_precondition(const State& s, const std::optional<std::vector<std::string>>& entries) {
    if (!entries) return true;
    for (const std::string& entry : *entries) {
        std::string_view rest = entry;
        while (true) {
            const std::size_t cut = rest.find("&&");
            if (!eval_clause(s, trim_whitespace(rest.substr(0, cut)))) return false;
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 2);
        }
    }
    return true;
}

std::optional<std::size_t> literal_violation(const State& s, const std::vector<ConstraintDefinition>& constraints) {
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const ConstraintDefinition& c = constraints[i];
        if (c.mode == ConstraintMode::Soft) continue;
        const auto v = s.variables().index_of(c.variable);
        if (!v || !s.cells()[*v].is_number()) continue;
        const double x = s.cells()[*v].number();
        const double b = c.value.value_or(0.0);
        const bool broken = c.type == ConstraintType::NonNegative     ? x < 0.0
                            : c.type == ConstraintType::ForbiddenZone ? x == b
                                                                      : !compare(x, c.op.value_or(ComparisonOperator::Gte), b);
        if (broken) return i;
    }
    return std::nullopt;
}

LiteralGraph literal_compile(const VibeSchema& schema) {
    LiteralGraph out;
    std::vector<State> states{initial_state(schema)};
    std::map<std::string, std::size_t> index{{state_key(states[0]), 0}};
    std::vector<std::string> key_of{state_key(states[0])};
    const auto successor = [&](State s) { return snap_to_grid(apply_transitions(s, schema.transitions), schema); };
    for (std::size_t k = 0; k < states.size(); ++k) {
        const State st = states[k];
        if (const auto broken = literal_violation(st, schema.constraints)) {
            ++out.pruned;
            out.reasons.push_back(schema.constraints[*broken].variable);
            continue;
        }
        const auto reach = [&](const State& next, std::optional<std::uint32_t> action, bool idle) {
            const std::string key = state_key(next);
            if (const auto it = index.find(key); it != index.end()) {
                if (!idle || it->second != k) out.edges.emplace_back(key_of[k], key, action);
            } else if (states.size() >= GRAPH_NODE_CAP) {
                ++out.cap_pruned;
            } else if (!idle || !literal_violation(next, schema.constraints)) {
                index.emplace(key, states.size());
                states.push_back(next);
                key_of.push_back(key);
                out.edges.emplace_back(key_of[k], key, action);
            }
        };
        for (std::uint32_t a = 0; a < schema.actions.size(); ++a) {
            if (!literal_precondition(st, schema.actions[a].preconditions)) continue;
            reach(successor(apply_effects(st, schema.actions[a].effects)), a, false);
        }
        reach(successor(st), std::nullopt, true);
    }
    out.keys = key_of;
    std::sort(out.keys.begin(), out.keys.end());
    return out;
}

VibeSchema random_schema(std::mt19937_64& rng) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    VibeSchema s;
    s.variables["x"] = var(2.0, 1.0, -3.0, 9.0);
    s.variables["y"] = var(1.0, 0.5, 0.0, 4.0);
    s.variables["z"] = var(0.0, 1.0, 0.0, 3.0);
    static const char* kNames[] = {"x", "y", "z", "w"};
    static const std::vector<std::string> kClauses = {
        "x > 1", "x >= 1", "x < 6", "x <= 6", "x > 6", "y >= 0.5", "y < 3.5", "y == 2", "y == 2.0000001",
        "z <= 1", "z > -inf", "x < nan", "w < 1", "w > 1", "true", "nonsense", "x  >=  0", "x > 1 ", "y <= 2.5"};
    const auto clause_list = [&] {
        std::string text;
        const std::size_t count = pick(5);
        for (std::size_t i = 0; i < count; ++i) text += (i ? " && " : "") + kClauses[pick(kClauses.size())];
        return text;
    };
    const auto effect = [&]() -> Effect {
        switch (pick(6)) {
            case 0: return add(static_cast<double>(pick(3)) - 1.0);
            case 1: return set(EffectValue{std::string(kNames[pick(4)])});
            case 2: return {EffectOp::Multiply, static_cast<double>(pick(3))};
            case 3: return {EffectOp::Decrement, 0.5};
            case 4: return {EffectOp::Affine, std::string("0.5, 1")};
            default: return add(1.0);
        }
    };
    const auto effects = [&] {
        EffectMap m;
        const std::size_t count = pick(3);  // none at times: a move that changes nothing
        for (std::size_t i = 0; i < count; ++i) m[kNames[pick(3)]] = effect();
        return m;
    };
    // Few distinct effect maps, so that actions share them.
    std::vector<EffectMap> pool;
    for (std::size_t i = 0; i < 4; ++i) pool.push_back(effects());
    const std::size_t actions = 1 + pick(10);
    for (std::size_t a = 0; a < actions; ++a) {
        std::optional<std::vector<std::string>> pre;
        if (pick(3) != 0) pre = std::vector<std::string>{clause_list()};
        if (pre && pick(4) == 0) pre->push_back(clause_list());
        s.actions.push_back(action(("a" + std::to_string(a)).c_str(), pool[pick(pool.size())], {{"r", 1.0}},
                                   std::move(pre)));
    }
    // Enough transitions at times for the remembered results to take over.
    const std::size_t transitions = pick(3) == 0 ? 0 : pick(14);
    for (std::size_t t = 0; t < transitions; ++t) {
        TransitionDefinition d;
        d.name = "t" + std::to_string(t);
        d.priority = static_cast<std::int32_t>(pick(3));
        d.type = pick(3) == 0 ? TransitionType::Recurring : TransitionType::Triggered;
        if (pick(5) != 0) d.condition = kClauses[pick(kClauses.size())];
        d.effects = pick(4) == 0 ? pool[pick(pool.size())] : EffectMap{{kNames[pick(3)], effect()}};
        s.transitions.push_back(std::move(d));
    }
    const std::size_t constraints = pick(6);
    for (std::size_t c = 0; c < constraints; ++c) {
        ConstraintDefinition d;
        d.type = static_cast<ConstraintType>(pick(3));
        d.mode = pick(5) == 0 ? ConstraintMode::Soft : ConstraintMode::Hard;
        d.variable = kNames[pick(4)];
        d.op = static_cast<ComparisonOperator>(pick(5));
        if (pick(4) != 0) d.value = static_cast<double>(pick(9)) - 2.0;
        s.constraints.push_back(std::move(d));
    }
    return s;
}

// The compiled graph holds exactly the literal one: its states, every edge
// in creation order, the adjacency (by source, then target key, parallel
// edges in creation order) with each arc's run expanded, one arc per target
// of a state's edges (wherever its parallel edges stand among them), and
// the counters.
void expect_literal_graph(const CompiledGraph& g, const LiteralGraph& want, const std::string& where) {
    ASSERT_EQ(keys_in_order(g), want.keys) << where;
    ASSERT_EQ(g.edge_count(), want.edges.size()) << where;
    for (EdgeId i = 0; i < g.edge_count(); ++i) {
        const GraphEdge e = g.edge(i);
        ASSERT_EQ(std::tuple(g.key(e.from), g.key(e.to), e.action), want.edges[i]) << where << " edge " << i;
    }
    auto by_source = want.edges;
    std::stable_sort(by_source.begin(), by_source.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
    });
    decltype(by_source) adjacency;
    for (StateId s = 0; s < g.state_count(); ++s)
        for (const Arc& arc : g.arcs_from(s))
            for (const std::uint32_t slot : g.arc_slots(arc))
                adjacency.emplace_back(g.key(s), g.key(arc.to), g.slot_action(slot));
    ASSERT_EQ(adjacency, by_source) << where;
    // A state's edges are created one after another.
    std::set<std::pair<std::string, std::string>> arcs;
    for (const auto& [from, to, action] : want.edges) arcs.emplace(from, to);
    EXPECT_EQ(g.arc_count(), arcs.size()) << where;
    EXPECT_EQ(g.pruned(), want.pruned) << where;
    EXPECT_EQ(g.cap_pruned(), want.cap_pruned) << where;
    ASSERT_EQ(g.samples().size(), std::min<std::size_t>(want.reasons.size(), MAX_AUDIT_SAMPLES)) << where;
    for (std::size_t i = 0; i < g.samples().size(); ++i)
        EXPECT_EQ(g.samples()[i].reason.rfind("Constraint Violation: [" + want.reasons[i] + " ", 0), 0u) << where;
}

TEST(VibeCompiler, SharedWorkLeavesTheLiteralGraph) {
    std::mt19937_64 rng(11);
    for (int round = 0; round < 150; ++round) {
        const VibeSchema s = random_schema(rng);
        expect_literal_graph(compile_schema(s), literal_compile(s), "round " + std::to_string(round));
    }
}

// Small grids of every kind, for the table of states by level: steps that
// are not binary fractions, bounds off the grid and below zero, initial
// values off the grid (the initial state and a snapped one share a key),
// -0, effects that flip signs, set off-grid values, copy another variable
// or overflow to null, a text-valued variable, several resources, and at
// times transitions and constraints.
VibeSchema random_grid_schema(std::mt19937_64& rng) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const std::vector<double> kSteps = {1.0, 0.5, 0.1, 0.3, 0.25, 2.5};
    static const std::vector<double> kLows = {0.0, -3.0, -0.75, -1.1, 0.2};
    static const std::vector<double> kInitials = {0.0, -0.0, 0.3, 1.0, -0.7, 1e-9, 2.45, 1e300};
    VibeSchema s;
    for (const char* name : {"a", "b"}) {
        const double step = kSteps[pick(kSteps.size())];
        const double low = kLows[pick(kLows.size())];
        s.variables[name] = var(kInitials[pick(kInitials.size())], step, low, low + step * (2.0 + pick(6)) + (pick(2) ? 0.05 : 0.0));
    }
    s.variables["c"] = var(pick(2) ? json::Value(0.4) : json::Value("idle"));  // nothing changes it
    s.variables["d"] = var(json::Value("on"), 1.0, 0.0, 2.0);                 // text until set
    static const char* kNames[] = {"a", "b", "d"};
    const auto effect = [&]() -> Effect {
        switch (pick(8)) {
            case 0: return add(pick(2) ? 0.3 : -1.0);
            case 1: return set(EffectValue{std::string(kNames[pick(3)])});
            case 2: return set(pick(2) ? 0.35 : -2.9);
            case 3: return {EffectOp::Multiply, pick(2) ? -1.0 : 1e308};
            case 4: return {EffectOp::Decrement, 0.5};
            case 5: return {EffectOp::Affine, std::string("-0.5, 0.1")};
            default: return add(pick(2) ? 1.0 : -0.25);
        }
    };
    const std::size_t actions = 1 + pick(6);
    for (std::size_t a = 0; a < actions; ++a) {
        EffectMap m;
        for (std::size_t i = pick(3); i-- > 0;) m[kNames[pick(3)]] = effect();
        std::optional<std::vector<std::string>> pre;
        if (pick(3) == 0) pre = std::vector<std::string>{pick(2) ? "a < 1" : "b >= 0"};
        s.actions.push_back(action(("m" + std::to_string(a)).c_str(), std::move(m),
                                   {{"r", 1.0 + static_cast<double>(pick(3))}, {"s", 0.5}}, std::move(pre)));
    }
    if (pick(4) == 0) {
        TransitionDefinition t = recurring("drift", {{"b", add(0.5)}});
        t.type = TransitionType::Triggered;
        t.condition = "b < 0";
        s.transitions.push_back(t);
    }
    if (pick(4) == 0) s.constraints.push_back({ConstraintType::Threshold, ConstraintMode::Hard, "a", ComparisonOperator::Lt, 2.0});
    return s;
}

TEST(VibeCompiler, StatesFoundByLevelLeaveTheLiteralGraph) {
    std::mt19937_64 rng(26);
    for (int round = 0; round < 300; ++round) {
        const VibeSchema s = random_grid_schema(rng);
        const std::string where = "round " + std::to_string(round);
        ASSERT_GT(level_table_entries(s), 0u) << where;
        expect_literal_graph(compile_schema(s), literal_compile(s), where);
    }
}

TEST(VibeCompiler, LevelTableOnlyBelowItsSize) {
    // x moves on 0 .. top: the grid's points, -0 (kept by the lower bound
    // 0) and null are its levels. Only states near the top are reached,
    // clamped there, from an initial value off the grid, and 0 and -0.
    const auto near_top = [](double top) {
        const auto above = [](double v) { return std::vector<std::string>{"x > " + std::to_string(v)}; };
        VibeSchema s;
        s.variables["x"] = var(top - 2.5, 1.0, 0.0, top);
        s.variables["y"] = var(0.0);
        s.actions.push_back(action("up", {{"x", add(1.0)}}, {{"r", 1.0}}, above(top - 4)));
        s.actions.push_back(action("down", {{"x", add(-1.0)}}, {{"r", 2.0}}, above(top - 5)));
        s.actions.push_back(action("flip", {{"x", {EffectOp::Multiply, -1.0}}}, {{"r", 1.0}},
                                   std::vector<std::string>{"x < 1"}));
        s.actions.push_back(action("drop", {{"x", {EffectOp::Multiply, -1.0}}}, {{"r", 3.0}}, above(top - 1)));
        return s;
    };
    const double top = static_cast<double>(LEVEL_TABLE_CAP - 3);
    EXPECT_EQ(level_table_entries(near_top(top)), LEVEL_TABLE_CAP);
    EXPECT_EQ(level_table_entries(near_top(top + 1.0)), 0u);
    for (const double t : {top, top + 1.0}) expect_literal_graph(compile_schema(near_top(t)), literal_compile(near_top(t)), std::to_string(t));
    // More distinct moves than the table has entries: those past that are
    // worked out in full each time, to the same graph.
    VibeSchema many = near_top(10.0);
    for (int i = 1; i <= 20; ++i)
        many.actions.push_back(action(("jump" + std::to_string(i)).c_str(), {{"x", add(0.25 * i)}}, {{"r", 1.0}}));
    expect_literal_graph(compile_schema(many), literal_compile(many), "many moves");
    // Bounds so large that whole steps no longer move a double.
    VibeSchema far = near_top(10.0);
    far.variables["y"] = var(1e20, 1.0, 1e20, 1e20 + 1e5);
    far.actions.push_back(action("drift", {{"y", add(2e4)}}, {{"r", 1.0}}));
    EXPECT_GT(level_table_entries(far), 0u);
    expect_literal_graph(compile_schema(far), literal_compile(far), "far");
    // Variables nothing changes take one level, whatever their bounds.
    VibeSchema wide = near_top(10.0);
    wide.variables["y"] = var(0.0, 1e-9, -1e9, 1e9);
    EXPECT_EQ(level_table_entries(wide), 13u);
    wide.actions.push_back(action("touch", {{"y", add(0.0)}}, {}, std::vector<std::string>{"x < -1"}));
    EXPECT_EQ(level_table_entries(wide), 0u);
}

TEST(VibeCompiler, LevelTableStopsAtTheStateCap) {
    // 251 x 201 grid points, more states than the cap: the same graph as
    // when a variable no move can change keeps the table away.
    VibeSchema s;
    s.variables["x"] = var(0.0, 1.0, 0.0, 250.0);
    s.variables["y"] = var(0.0, 1.0, 0.0, 200.0);
    s.variables["z"] = var(0.0, 1.0, 0.0, 0.0);
    s.actions.push_back(action("right", {{"x", add(1.0)}}, {{"r", 1.0}}));
    s.actions.push_back(action("up", {{"y", add(1.0)}}, {{"r", 1.0}}));
    s.actions.push_back(action("back", {{"x", add(-2.0)}}, {{"r", 1.0}}));
    s.actions.push_back(action("never", {{"z", add(1.0)}}, {{"r", 1.0}}, std::vector<std::string>{"x < -1"}));
    VibeSchema unbounded = s;
    unbounded.variables["z"] = var(0.0);
    ASSERT_GT(level_table_entries(s), 0u);
    ASSERT_EQ(level_table_entries(unbounded), 0u);
    const CompiledGraph g = compile_schema(s);
    const CompiledGraph h = compile_schema(unbounded);
    ASSERT_EQ(g.state_count(), GRAPH_NODE_CAP);
    EXPECT_GT(g.cap_pruned(), 0u);
    expect_same_graph(g, h);
    if (HasFatalFailure()) return;
}

// Moves without effects put in among the others, alone and in blocks,
// with and without preconditions and at several costs.
void add_idle_moves(VibeSchema& s, std::mt19937_64& rng) {
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    static const std::vector<std::string> kGuards = {"x > 1", "y < 3", "z <= 1 && x >= 0", "w < 1"};
    static const std::vector<double> kCosts = {0.0, 1.0, 2.5, kNaN};
    const std::size_t count = 1 + pick(12);
    for (std::size_t i = 0; i < count; ++i) {
        std::optional<std::vector<std::string>> pre;
        if (pick(3) == 0) pre = std::vector<std::string>{kGuards[pick(kGuards.size())]};
        ActionDefinition a = action(("idle" + std::to_string(i)).c_str(), {}, {{"r", kCosts[pick(kCosts.size())]}},
                                    std::move(pre));
        const std::size_t at = pick(s.actions.size() + 1);
        // Blocks of a few at one place.
        for (std::size_t copies = 1 + (pick(2) == 0 ? pick(4) : 0); copies-- > 0;)
            s.actions.insert(s.actions.begin() + static_cast<std::ptrdiff_t>(at), a);
    }
}

TEST(VibeCompiler, MovesWithoutEffectsLeaveTheLiteralGraph) {
    std::mt19937_64 rng(18);
    for (int round = 0; round < 150; ++round) {
        VibeSchema s = random_schema(rng);
        add_idle_moves(s, rng);
        expect_literal_graph(compile_schema(s), literal_compile(s), "round " + std::to_string(round));
    }
    // At the cap (a literal expansion of 50 000 states is too slow here,
    // so the moves without effects are checked against moves that add 0,
    // which lead to the same states but are worked out one by one): from
    // x = 100 on a transition counts w up, so the idle step, and every move
    // without effects with it, leads to a new state (dropped with each of
    // those moves once the cap is reached); below it they are self-loops.
    VibeSchema s;
    s.variables["x"] = var(0.0);
    s.variables["w"] = var(0.0);
    s.actions.push_back(action("rest", {}, {{"r", 1.0}}));
    s.actions.push_back(action("rest_too", {}, {{"r", 2.0}}));
    s.actions.push_back(action("up", {{"x", add(1.0)}}, {{"r", 1.0}}));
    s.actions.push_back(action("wait", {}, {{"r", 0.5}}, std::vector<std::string>{"x > 2"}));
    s.actions.push_back(action("sit", {}, {{"r", 0.0}}));
    s.actions.push_back(action("stand", {}, {{"r", 0.0}}));
    TransitionDefinition tick = recurring("tick", {{"w", add(1.0)}});
    tick.type = TransitionType::Triggered;
    tick.condition = "x >= 100";
    s.transitions.push_back(tick);
    VibeSchema spelled_out = s;
    for (ActionDefinition& a : spelled_out.actions)
        if (a.effects.empty()) a.effects["x"] = add(0.0);
    const CompiledGraph g = compile_schema(s);
    const CompiledGraph h = compile_schema(spelled_out);
    ASSERT_EQ(g.state_count(), GRAPH_NODE_CAP);
    EXPECT_GT(g.cap_pruned(), 1000u);
    expect_same_graph(g, h);
    if (HasFatalFailure()) return;
    // Each state holds its moves without effects in at most two arcs (the
    // run before `up` and the one after it, the idle step's joining it).
    EXPECT_LE(g.arc_count(), 3 * GRAPH_NODE_CAP);
    EXPECT_EQ(g.arc_count(), h.arc_count());
    EXPECT_LE(g.run_count(), 8u);
}

// Vehicles on a grid, each with its own north, east, south and west moves
// listed together: the moves into one state are never neighbours in the
// list, yet each state holds one arc per target. With `guarded`, every
// vehicle's east move has a precondition (the edge by edge path), with
// `drift` a transition moves y up to 3 after every move and the idle step.
VibeSchema vehicles(int count, double side, bool guarded, bool drift) {
    VibeSchema s;
    s.variables["x"] = var(0.0, 1.0, 0.0, side);
    s.variables["y"] = var(0.0, 1.0, 0.0, side);
    const std::vector<std::pair<const char*, Effect>> moves = {
        {"y", add(1.0)}, {"x", add(1.0)}, {"y", add(-1.0)}, {"x", add(-1.0)}};
    for (int v = 0; v < count; ++v)
        for (std::size_t m = 0; m < moves.size(); ++m) {
            std::optional<std::vector<std::string>> pre;
            if (guarded && m == 1) pre = std::vector<std::string>{v % 2 == 0 ? "x < 5" : "y > 1"};
            s.actions.push_back(action(("v" + std::to_string(v) + "_" + std::to_string(m)).c_str(),
                                       {{moves[m].first, moves[m].second}}, {{"r", 1.0 + v % 3}}, std::move(pre)));
        }
    if (drift) {
        TransitionDefinition t = recurring("drift", {{"y", add(1.0)}});
        t.type = TransitionType::Triggered;
        t.condition = "y < 3";
        s.transitions.push_back(t);
    }
    return s;
}

TEST(VibeCompiler, ParallelMovesTakeOneArcWhereverTheyStand) {
    for (const bool guarded : {false, true}) {
        for (const bool drift : {false, true}) {
            const VibeSchema s = vehicles(6, 9.0, guarded, drift);
            const CompiledGraph g = compile_schema(s);
            const std::string where = std::string(guarded ? "guarded" : "free") + (drift ? ", drifting" : "");
            expect_literal_graph(g, literal_compile(s), where);
            // At most the four directions and the idle step per state.
            EXPECT_LE(g.arc_count(), 5 * g.state_count()) << where;
            EXPECT_GT(g.edge_count(), 20 * g.state_count()) << where;
            EXPECT_LE(g.layout_member_count(), 30u * 25u) << where;
        }
    }
    // Past the state cap: 200 vehicles, 800 moves a state, held in a few
    // arcs each; the same moves listed direction by direction give the same
    // states, arcs and adjacency (only the edges' creation order differs).
    const VibeSchema by_vehicle = vehicles(200, 300.0, false, false);
    VibeSchema by_direction = by_vehicle;
    by_direction.actions.clear();
    for (std::size_t m = 0; m < 4; ++m)
        for (std::size_t v = 0; v < 200; ++v) by_direction.actions.push_back(by_vehicle.actions[4 * v + m]);
    const CompiledGraph g = compile_schema(by_vehicle);
    const CompiledGraph h = compile_schema(by_direction);
    ASSERT_EQ(g.state_count(), GRAPH_NODE_CAP);
    EXPECT_EQ(g.cap_pruned(), h.cap_pruned());
    EXPECT_EQ(g.edge_count(), h.edge_count());
    EXPECT_EQ(g.arc_count(), h.arc_count());
    EXPECT_LE(g.arc_count(), 4 * GRAPH_NODE_CAP);
    EXPECT_LE(g.run_member_count() + g.layout_member_count(), 100'000u);
    for (StateId k = 0; k < g.state_count(); k += 97) {
        ASSERT_EQ(g.key(k), h.key(k));
        ASSERT_EQ(g.arcs_from(k).size(), h.arcs_from(k).size());
        for (std::size_t a = 0; a < g.arcs_from(k).size(); ++a) {
            const Arc x = g.arcs_from(k)[a];
            const Arc y = h.arcs_from(k)[a];
            ASSERT_EQ(x.to, y.to);
            std::vector<std::uint32_t> xs, ys;
            for (const std::uint32_t slot : g.arc_slots(x)) xs.push_back(*g.slot_action(slot));
            for (const std::uint32_t slot : h.arc_slots(y)) {
                const std::uint32_t a = *h.slot_action(slot);  // direction by direction: the vehicle's number
                ys.push_back(4 * (a % 200) + a / 200);
            }
            std::sort(xs.begin(), xs.end());
            std::sort(ys.begin(), ys.end());
            ASSERT_EQ(xs, ys) << "state " << k;
        }
    }
    // Edge numbers still name every edge in creation order: each state's
    // 800 moves in list order (the states expanded first keep them all).
    for (const EdgeId i : {EdgeId{0}, EdgeId{1}, EdgeId{801}, EdgeId{123'457}, EdgeId{4'000'399}}) {
        const GraphEdge e = g.edge(i);
        ASSERT_TRUE(e.action.has_value());
        EdgeId first = i;
        while (first > 0 && g.edge(first - 1).from == e.from) --first;
        EXPECT_EQ(*e.action, (i - first) % 800) << "edge " << i;
    }
}

}  // namespace
}  // namespace quorlin::vibe
