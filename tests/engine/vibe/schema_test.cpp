/*
 * Checks that parse_schema turns scenario JSON into a typed schema or an exact error text, and
 * that write_schema turns a schema back into JSON in one fixed form. Most parsing tests take the
 * complete text from minimal() and either append a root key or swap an empty list for a populated
 * one, so that a failure can be traced to the piece put in. Positions in the expected errors are
 * counted on those texts, so changing a helper's text moves the columns. The writing tests parse
 * first, serialise the result and compare text, and one of them parses the output again.
 */
#include "vibe/schema.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace quorlin::vibe {
namespace {

// A complete scenario with the required keys only; `extra` is spliced in
// before the closing brace of the root object.
std::string minimal(const std::string& extra = "") {
    // The text is a single line of 199 characters, and several expected columns depend on that.
    // Appending " {}" puts the stray brace at column 201, and dropping the 17 characters of the
    // transitions entry leaves the root's closing brace at column 182. A non-empty `extra` must
    // begin with its own comma, because it directly follows the goal object.
    return R"({"version":"1","metadata":{"name":"n"},"time":{"type":"discrete","horizon":3},)"
           R"("resources":{},"variables":{},"actions":[],"transitions":[],"constraints":[],)"
           R"("goal":{"type":"threshold","conditions":[]})" +
           extra + "}";
}

// The text before `time` is 46 characters long, so the spliced value starts at column 47. The
// document stops after `time` and lacks the later required keys, so these cases also show that a
// bad time value is reported before those missing keys.
std::string with_time(const std::string& time) {
    return R"({"version":"1","metadata":{"name":"n"},"time":)" + time + "}";
}

TEST(ParseSchema, MinimalDocumentIsComplete) {
    const ParseResult parsed = parse_schema(minimal());
    // A fatal check, because the lines below reach through `schema`, which is empty when parsing
    // fails.
    ASSERT_TRUE(parsed.schema) << parsed.error;
    EXPECT_EQ(parsed.schema->time.horizon, 3u);
    // The two optional blocks must stay absent when their keys are missing, rather than appear
    // filled with defaults.
    EXPECT_FALSE(parsed.schema->theorem_inputs);
    EXPECT_FALSE(parsed.schema->volume_metrics);
}

TEST(ParseSchema, ReportsTheFirstProblemWithItsPosition) {
    // Columns count from 1 and mark the last character read when the problem is noticed. For a
    // missing key that is the closing brace, so `{}` gives column 2. For a wrong value it is the
    // value's last character: in the horizon cases 75 characters come before the number, so `-1`
    // ends at column 77 and `12.0` at 79. Numbers are echoed as parsed, not as written, which is
    // why `1e1` appears as `10.0` and `-0` as the floating point `-0.0`. The last case gives the
    // root as an array and has a line break, which restarts the column count.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "missing field `version` at line 1 column 2"},
        {R"({"version":"1","metadata":{"name":"n"},"time":{"type":"discrete","horizon":3},"resources":{},)"
         R"("variables":{},"actions":[],"constraints":[],"goal":{"type":"threshold","conditions":[]}})",
         "missing field `transitions` at line 1 column 182"},
        {R"({"version":"1","version":"2"})", "duplicate field `version` at line 1 column 24"},
        {with_time(R"({"type":"continuous","horizon":1})"),
         "unknown variant `continuous`, expected `discrete` at line 1 column 66"},
        {with_time(R"({"type":"discrete","horizon":-1})"), "invalid value: integer `-1`, expected usize at line 1 column 77"},
        {with_time(R"({"type":"discrete","horizon":12.0})"),
         "invalid type: floating point `12.0`, expected usize at line 1 column 79"},
        {with_time(R"({"type":"discrete","horizon":1e1})"),
         "invalid type: floating point `10.0`, expected usize at line 1 column 78"},
        {with_time(R"({"type":"discrete","horizon":"3"})"), "invalid type: string \"3\", expected usize at line 1 column 78"},
        {with_time(R"({"type":"discrete","horizon":-0})"),
         "invalid type: floating point `-0.0`, expected usize at line 1 column 77"},
        {with_time(R"(["discrete"])"), "invalid length 1, expected struct TimeConfig with 2 elements at line 1 column 58"},
        {with_time("7"), "invalid type: integer `7`, expected struct TimeConfig at line 1 column 47"},
        {R"({"version":"1","metadata":[]})", "invalid length 0, expected struct Metadata with 2 elements at line 1 column 28"},
        {minimal().substr(0, 40), "EOF while parsing a string at line 1 column 40"},
        {minimal() + " {}", "trailing characters at line 1 column 201"},
        {"[\n\"1\", null]", "invalid type: null, expected struct Metadata at line 2 column 9"},
    };
    for (const auto& [text, expected] : cases) {
        const ParseResult parsed = parse_schema(text);
        EXPECT_FALSE(parsed.schema) << text;
        // The whole text is compared, so a change in wording or in position breaks the case.
        EXPECT_EQ(parsed.error, expected) << text;
    }
}

TEST(ParseSchema, EnumerationListsTheirTextsByCount) {
    auto transition = [](const std::string& type) {
        // The two minimal() calls build equal strings, so an offset found in one is valid in the
        // other. The 16 is the length of `"transitions":[]`. If the key were spelled differently
        // in minimal(), find would return npos and replace would throw.
        return minimal().replace(minimal().find(R"("transitions":[])"), 16,
                                 R"("transitions":[{"name":"t","type":")" + type +
                                     R"(","priority":0,"effects":{}}])");
    };
    const ParseResult wrong_transition = parse_schema(transition("sometimes"));
    // The phrase depends on how many values are allowed: one stands alone, as with `discrete`
    // above, two are joined by "or", and three follow "one of". The search stops at "at", which
    // leaves the position free.
    EXPECT_NE(wrong_transition.error.find("unknown variant `sometimes`, expected `recurring` or `triggered` at"),
              std::string::npos)
        << wrong_transition.error;
    auto constraint = minimal().replace(minimal().find(R"("constraints":[])"), 16,
                                        R"("constraints":[{"type":"x","mode":"hard","variable":"v"}])");
    EXPECT_NE(parse_schema(constraint)
                  .error.find("unknown variant `x`, expected one of `threshold`, `non_negative`, `forbidden_zone` at"),
              std::string::npos);
}

// Keys that take a default refuse null; optional keys read null as none.
TEST(ParseSchema, NullOnlyWhereTheKeyIsOptional) {
    // `members` goes in behind the action's last required key, so it has to bring its own leading
    // comma. The 12 is the length of `"actions":[]`.
    auto action = [](const std::string& members) {
        return minimal().replace(minimal().find(R"("actions":[])"), 12,
                                 R"("actions":[{"name":"a","cost":{},"effects":{})" + members + "}]");
    };
    // `inputs` is a complete JSON value and may be an object or an array, since the record is read
    // from both forms.
    auto theorem = [](const std::string& inputs) { return minimal(R"(,"theorem_inputs":)" + inputs); };
    // These keys may be left out, but a null written for them is an error. The last entry uses the
    // array form, where the first element stands for `agents`, so its null is refused in the same
    // way.
    const std::pair<std::string, const char*> refused[] = {
        {action(R"(,"valid_from":null)"), "invalid type: null, expected usize"},
        {theorem(R"({"agents":null})"), "invalid type: null, expected a sequence"},
        {theorem(R"({"discovery_events":null})"), "invalid type: null, expected a sequence"},
        {theorem(R"({"composition_subsystems":null})"), "invalid type: null, expected a sequence"},
        {theorem(R"({"agents":[{"id":"a","consumed_states":null}]})"), "invalid type: null, expected a sequence"},
        {theorem(R"({"discovery_events":[{"time":1,"new_states":null}]})"), "invalid type: null, expected a sequence"},
        {theorem(R"({"discovery_events":[{"time":1,"new_edges":null}]})"), "invalid type: null, expected a sequence"},
        {theorem(R"([null])"), "invalid type: null, expected a sequence"},
    };
    for (const auto& [text, detail] : refused) {
        const ParseResult parsed = parse_schema(text);
        EXPECT_FALSE(parsed.schema) << text;
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test. The line and column that follow the detail are not compared.
        EXPECT_EQ(parsed.error.rfind(detail, 0), 0u) << text << ": " << parsed.error;
    }
    const ParseResult accepted = parse_schema(theorem(
        R"({"critical_epsilon":null,"risk_profile":null,"coupling_gamma":null,"reinforcement_beta":null,)"
        R"("agents":[{"id":"a","budget":null,"attacker_strength":null,"role":null}]})"));
    ASSERT_TRUE(accepted.schema) << accepted.error;
    // A null reads the same as a missing key: the optional ends up empty.
    EXPECT_FALSE(accepted.schema->theorem_inputs->critical_epsilon);
    EXPECT_FALSE(accepted.schema->theorem_inputs->agents.at(0).role);
    // A short sequence gives the remaining inputs their defaults.
    const ParseResult short_seq = parse_schema(theorem(R"([[{"id":"a"}],0.5])"));
    ASSERT_TRUE(short_seq.schema) << short_seq.error;
    // In the array form elements are matched by position: the first is the agent list and the
    // second is critical_epsilon. `discovery_events` comes later and is not supplied, so it must
    // be empty.
    EXPECT_EQ(short_seq.schema->theorem_inputs->agents.size(), 1u);
    EXPECT_EQ(short_seq.schema->theorem_inputs->critical_epsilon, 0.5);
    EXPECT_TRUE(short_seq.schema->theorem_inputs->discovery_events.empty());
}

// The Ω value sits on a line of its own, so columns count from its start.
TEST(ParseSchema, OmegaAbsIsAdjacentlyTagged) {
    auto metrics = [](const std::string& omega) {
        return minimal(R"(,"volume_metrics":{"omega_rel":1,"omega_abs":)" "\n" + omega +
                       "\n" R"(,"total_possible_states":1,"total_box_volume":1,"bounded_dims":0,"total_dims":0})");
    };
    // The tag and the value may come in either order, and an unrelated key beside the tag is
    // ignored. In the array form the tag comes first and a second element is needed even for a
    // kind that carries no number, hence the null after `unbounded`.
    const std::pair<const char*, OmegaAbs> read[] = {
        {R"({"value":2,"type":"defined"})", OmegaAbs::defined(2.0)},
        {R"({"type":"degenerate","other":[1]})", OmegaAbs::degenerate()},
        {R"(["defined",2.5])", OmegaAbs::defined(2.5)},
        {R"(["unbounded",null])", OmegaAbs::unbounded()},
    };
    for (const auto& [omega, expected] : read) {
        const ParseResult parsed = parse_schema(metrics(omega));
        ASSERT_TRUE(parsed.schema) << omega << ": " << parsed.error;
        EXPECT_EQ(parsed.schema->volume_metrics->omega_abs, expected) << omega;
    }
    // The first two entries differ only in key order, yet in their columns too. With the tag read
    // first, the bad value is refused where it ends, at column 29. With the value first, it can't
    // be judged until the tag is known, so the error moves to the closing brace at column 30.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"type":"defined","value":"x"})", "invalid type: string \"x\", expected f64 at line 2 column 29"},
        {R"({"value":"x","type":"defined"})", "invalid type: string \"x\", expected f64 at line 2 column 30"},
        {R"({"value":true})", "missing field `type` at line 2 column 14"},
        {R"({"type":"defined"})", "missing field `value` at line 2 column 18"},
        {R"(["defined"])", "invalid length 1, expected adjacently tagged enum OmegaAbs at line 2 column 11"},
        {R"(["unbounded"])", "invalid length 1, expected adjacently tagged enum OmegaAbs at line 2 column 13"},
        {R"({"type":"x"})", "unknown variant `x`, expected one of `defined`, `unbounded`, `degenerate` at line 2 column 11"},
        {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 2 column 9"},
        {R"("defined")", "invalid type: string \"defined\", expected adjacently tagged enum OmegaAbs at line 2 column 9"},
    };
    for (const auto& [omega, expected] : refused) {
        EXPECT_EQ(parse_schema(metrics(omega)).error, expected) << omega;
    }
}

TEST(ParseSchema, EffectValuesAreNumbersOrTexts) {
    // `value` is pasted in as raw JSON, so a text has to be passed with its own quotes.
    auto action = [](const std::string& value) {
        return minimal().replace(minimal().find(R"("actions":[])"), 12,
                                 R"("actions":[{"name":"a","cost":{},"effects":{"x":{"op":"add","value":)" + value +
                                     "}}}]");
    };
    const ParseResult number = parse_schema(action("2"));
    ASSERT_TRUE(number.schema) << number.error;
    // std::get throws if the other alternative is held, so this checks the kind as well as the
    // number: the integer 2 must arrive as a double.
    EXPECT_EQ(std::get<double>(number.schema->actions[0].effects.at("x").value), 2.0);
    const ParseResult text = parse_schema(action(R"("y")"));
    ASSERT_TRUE(text.schema);
    EXPECT_EQ(std::get<std::string>(text.schema->actions[0].effects.at("x").value), "y");
    for (const char* bad : {"true", "null", "[1]", "{}"}) {
        const ParseResult parsed = parse_schema(action(bad));
        EXPECT_NE(parsed.error.find("data did not match any variant of untagged enum EffectValue at"),
                  std::string::npos)
            << bad << ": " << parsed.error;
    }
    // The value is judged once read whole, and the mismatch is reported where
    // the effect record ends: past its closing bracket when that comes next.
    auto effect_line = [](const std::string& effect) {
        return minimal().replace(minimal().find(R"("actions":[])"), 12,
                                 R"("actions":[{"name":"a","cost":{},"effects":{"x":)" "\n" + effect + "\n}}]");
    };
    // In the first and third texts the closing bracket follows the value directly and its column
    // is reported, 25 and 12. In the second more members follow, and the column is 14, the blank
    // right after `true`, well before the record's own end.
    const std::pair<const char*, const char*> positions[] = {
        {R"({"op":"add","value":true})", "line 2 column 25"},
        {R"({"value":true ,"op":"add"})", "line 2 column 14"},
        {R"(["add",true])", "line 2 column 12"},
    };
    for (const auto& [effect, where] : positions) {
        EXPECT_EQ(parse_schema(effect_line(effect)).error,
                  std::string("data did not match any variant of untagged enum EffectValue at ") + where)
            << effect;
    }
}

TEST(ParseSchema, HostileInputFailsCleanly) {
    // The bracket runs test very deep nesting. The third text is balanced JSON and must still be
    // refused. The explicit length 17 keeps the zero byte inside the string, where a plain C
    // string would end at it. In the next text 0x28 cannot continue the UTF-8 sequence that 0xC3
    // opens. The last one breaks off right after the empty action list.
    const std::string cases[] = {
        std::string(100000, '['),
        std::string(100000, '{'),
        minimal(R"(,"unknown":)" + std::string(5000, '[') + std::string(5000, ']')),
        std::string("{\"version\":\"a\0b\"}", 17),
        "{\"version\":\"\xc3\x28\"}",
        minimal().substr(0, 120),
    };
    for (const auto& text : cases) {
        const ParseResult parsed = parse_schema(text);
        EXPECT_FALSE(parsed.schema);
        // The wording is left open; what counts is that the call returns with no schema and some
        // explanation.
        EXPECT_FALSE(parsed.error.empty());
    }
}

// A scenario that touches every record; writing it back must produce the
// keys sorted at every level, nulls for absent optional values, and leave
// out exactly the keys that are omitted when empty.
TEST(WriteSchema, WritesEveryKeyInByteOrder) {
    // The keys are deliberately out of order and `x` stands before `a`, so sorted output can't
    // come from the input order. `ignored` is an unknown key and must not reappear.
    const std::string text = R"({
      "version": "2", "metadata": {"name": "demo", "ignored": 1},
      "time": {"type": "discrete", "horizon": 4},
      "resources": {"money": {"initial": 10, "min": 0}},
      "variables": {"x": {"type": "int", "initial": true, "discretization": 1},
                    "a": {"type": "float", "initial": 1, "min": -1.5, "max": 1e300, "discretization": 0.5}},
      "actions": [{"name": "go", "cost": {"money": 2}, "effects": {"x": {"op": "affine", "value": "2, 3"}}}],
      "transitions": [{"name": "t", "type": "triggered", "priority": -3, "condition": "x > 1",
                       "effects": {}, "valid_from": 2}],
      "constraints": [{"type": "non_negative", "mode": "soft", "variable": "x"}],
      "goal": {"type": "composite", "conditions": [{"variable": "x", "operator": "gte", "value": 3}]},
      "theorem_inputs": {"agents": [{"id": "red", "role": "attacker"}], "coupling_gamma": 0.5,
                         "discovery_events": [{"time": 2}]},
      "volume_metrics": {"omega_rel": 0.5, "omega_abs": {"type": "defined", "value": 2},
                         "total_possible_states": 11, "total_box_volume": 10, "bounded_dims": 1, "total_dims": 2}
    })";
    const ParseResult parsed = parse_schema(text);
    ASSERT_TRUE(parsed.schema) << parsed.error;
    // Plain optionals such as `description` and `max` are written as null, while unset keys inside
    // theorem_inputs vanish, for example `budget` and `critical_epsilon`. Number forms matter too:
    // the resource's 10 becomes `10.0`, but a variable's `initial` keeps its JSON kind, so 1 stays
    // `1` and true stays `true`.
    const std::string expected =
        R"({"actions":[{"cost":{"money":2.0},"effects":{"x":{"op":"affine","value":"2, 3"}},"name":"go",)"
        R"("preconditions":null,"valid_from":0}],)"
        R"("constraints":[{"mode":"soft","operator":null,"type":"non_negative","value":null,"variable":"x"}],)"
        R"("goal":{"conditions":[{"operator":"gte","value":3.0,"variable":"x"}],"type":"composite"},)"
        R"("metadata":{"description":null,"name":"demo"},)"
        R"("resources":{"money":{"initial":10.0,"max":null,"min":0.0}},)"
        R"("theorem_inputs":{"agents":[{"id":"red","role":"attacker"}],"coupling_gamma":0.5,)"
        R"("discovery_events":[{"time":2}]},)"
        R"("time":{"horizon":4,"type":"discrete"},)"
        R"("transitions":[{"condition":"x > 1","effects":{},"name":"t","priority":-3,"type":"triggered",)"
        R"("valid_from":2,"valid_until":null}],)"
        R"("variables":{"a":{"discretization":0.5,"initial":1,"max":1e300,"min":-1.5,"type":"float"},)"
        R"("x":{"discretization":1.0,"initial":true,"max":null,"min":null,"type":"int"}},)"
        R"("version":"2",)"
        R"("volume_metrics":{"bounded_dims":1,"omega_abs":{"type":"defined","value":2.0},"omega_rel":0.5,)"
        R"("scale_base":null,"total_box_volume":10.0,"total_dims":2,"total_possible_states":11.0}})";
    EXPECT_EQ(json::to_string(write_schema(*parsed.schema)), expected);

    // What was written reads back to the same document.
    const ParseResult again = parse_schema(json::to_string(write_schema(*parsed.schema)));
    ASSERT_TRUE(again.schema) << again.error;
    // The second output must equal the first, so writing and reading settle at once and neither
    // adds nor loses a key.
    EXPECT_EQ(json::to_string(write_schema(*again.schema)), expected);
}

TEST(WriteSchema, NonFiniteNumbersBecomeNull) {
    ParseResult parsed = parse_schema(minimal());
    ASSERT_TRUE(parsed.schema);
    // The members are initial, min and max in that order: an infinity, a NaN and an absent
    // maximum. They are set by hand because JSON text has no way to write the first two.
    parsed.schema->resources["r"] = ResourceDefinition{std::numeric_limits<double>::infinity(),
                                                       std::numeric_limits<double>::quiet_NaN(), std::nullopt};
    const std::string written = json::to_string(write_schema(*parsed.schema));
    // All three come out alike, so a non-finite number can't be told from an absent one once
    // written.
    EXPECT_NE(written.find(R"("r":{"initial":null,"max":null,"min":null})"), std::string::npos) << written;
}

}  // namespace
}  // namespace quorlin::vibe
