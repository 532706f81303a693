/*
 * Turns JSON text into a VibeSchema and a VibeSchema back into a JSON value. Parsing is recursive
 * descent over one shared json::Reader: parse_schema calls read_schema, and the record readers
 * below it give read_record a table of fields whose callbacks fill a local struct. Because the
 * reader carries the position, values have to be consumed strictly in input order, and a failure
 * ends the whole parse. Failures travel as exceptions that parse_schema turns into a message,
 * except DeferredError, which read_record converts on the way. Writing runs separately through
 * small helpers that build json::Value trees, where some empty optionals become null and others
 * are left out.
 */
#include "vibe/schema.hpp"

#include <bitset>
#include <cmath>
#include <functional>
#include <span>

#include "json/number_format.hpp"
#include "json/reader.hpp"

namespace quorlin::vibe {
namespace {

using json::Reader;

// Looks at the first character alone, so a lone minus sign passes here and is left to read_number.
// Text such as +1 or .5 does not pass and is reported as a wrong type by the callers.
bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

// Gives the next token's first character without consuming it, so callers can choose a branch and
// still hand the whole value to the reader. End of input becomes an error here, which is why
// callers never handle an empty result.
char peek(Reader& r) {
    const auto c = r.peek_token();
    if (!c) r.fail_peek("EOF while parsing a value");
    return *c;
}

// Call this while the offending value is still unread, because describe_next takes its description
// from what comes next in the input.
[[noreturn]] void invalid_type(Reader& r, std::string_view expected) {
    std::string message = "invalid type: ";
    message += r.describe_next();
    message += ", expected ";
    message += expected;
    r.fail(message);
}

// A problem found in a value that was read whole (an effect value, or an
// Ω content read before its tag). Like a missing field, it is reported where
// the enclosing record leaves the reader: past its closing bracket when that
// comes next.
struct DeferredError {
    // The struct does not derive from json::ReadError, so parse_schema would not catch it. Code
    // that throws it must run inside a read_record callback, where it is caught and rethrown as a
    // reader failure.
    std::string detail;
};

// Consumes a closing brace if it is next, so that fail reports from beyond it. With anything else
// next, such as the colon after a duplicate key, nothing is consumed and the error is raised
// before that token.
[[noreturn]] void fail_at_object_end(Reader& r, const std::string& detail) {
    const auto c = r.peek_token();
    if (c && *c == '}') r.advance();
    r.fail(detail);
}

// The array counterpart also steps over a comma, since a bad element may be followed by more
// elements.
[[noreturn]] void fail_at_array_end(Reader& r, const std::string& detail) {
    const auto c = r.peek_token();
    if (c && *c == ']') {
        r.advance();
    } else if (c && *c == ',') {
        r.advance();
        // The result is dropped on purpose: the call is made for its effect on the reader before
        // fail runs, not for the character.
        r.peek_token();
    }
    r.fail(detail);
}

// Returns false with nothing consumed when the next value does not start with n, so the caller can
// go on to read it. Once an n is seen the choice is final: it is consumed, and read_literal has to
// find the remaining three letters.
bool read_null(Reader& r) {
    if (peek(r) != 'n') return false;
    r.advance();
    r.read_literal("ull");
    return true;
}

// Integers are converted too, so 3 and 3.0 give the same double. Beyond 2^53 the conversion can
// round: 9007199254740993 becomes 9007199254740992.
double number_as_double(const json::Number& n) {
    return std::visit([](auto v) { return static_cast<double>(v); }, n);
}

double read_f64(Reader& r) {
    if (!starts_number(peek(r))) invalid_type(r, "f64");
    return number_as_double(r.read_number());
}

// Accepts unsigned integers and sorts the rest into two errors. A negative integer such as -3 is
// an invalid value, as it has the right kind but the wrong range, while a fraction such as 3.5 is
// an invalid type.
std::uint64_t read_usize(Reader& r) {
    if (!starts_number(peek(r))) invalid_type(r, "usize");
    const json::Number n = r.read_number();
    if (auto u = std::get_if<std::uint64_t>(&n)) return *u;
    const std::string what = json::describe_number(n);
    if (std::holds_alternative<std::int64_t>(n)) r.fail("invalid value: " + what + ", expected usize");
    r.fail("invalid type: " + what + ", expected usize");
}

// A number may arrive in the unsigned or the signed alternative, and both are range-checked before
// narrowing. For example, 3000000000 is unsigned and above INT32_MAX (2147483647), so it fails as
// an invalid value instead of wrapping to a negative number.
std::int32_t read_i32(Reader& r) {
    if (!starts_number(peek(r))) invalid_type(r, "i32");
    const json::Number n = r.read_number();
    const std::string what = json::describe_number(n);
    if (auto u = std::get_if<std::uint64_t>(&n)) {
        // The cast brings INT32_MAX to the unsigned type, so the comparison does not mix signed
        // and unsigned operands.
        if (*u <= static_cast<std::uint64_t>(INT32_MAX)) return static_cast<std::int32_t>(*u);
        r.fail("invalid value: " + what + ", expected i32");
    }
    if (auto i = std::get_if<std::int64_t>(&n)) {
        if (*i >= INT32_MIN && *i <= INT32_MAX) return static_cast<std::int32_t>(*i);
        r.fail("invalid value: " + what + ", expected i32");
    }
    r.fail("invalid type: " + what + ", expected i32");
}

std::string read_str(Reader& r) {
    if (peek(r) != '"') invalid_type(r, "a string");
    return r.read_string();
}

// Maps an explicit null to nullopt. A key that is absent never gets here, because read_record does
// not run its callback, so the member keeps the value it was constructed with.
template <class T, class F> std::optional<T> read_optional(Reader& r, F read) {
    if (read_null(r)) return std::nullopt;
    return read(r);
}

// The wording depends on the count: one text stands alone, two are joined with "or", and three or
// more follow "one of" and are separated by commas. For the three omega tags the result begins
// with "one of" and lists defined, unbounded and degenerate, quoted in backticks.
std::string expected_variants(std::span<const std::string_view> texts) {
    std::string out;
    if (texts.size() > 2) out = "one of ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += texts.size() == 2 ? " or " : ", ";
        out += '`';
        out += texts[i];
        out += '`';
    }
    return out;
}

// Matching is exact and case-sensitive. Callers cast the returned position to an enum, so the
// order of the texts carries meaning.
std::optional<std::size_t> variant_index(std::span<const std::string_view> texts, std::string_view s) {
    for (std::size_t i = 0; i < texts.size(); ++i)
        if (texts[i] == s) return i;
    return std::nullopt;
}

// The position of the text in EnumTexts is cast straight to E. The texts must therefore be listed
// in enumerator order with values counting up from 0; reordering either side alone would make
// valid input read as a different enumerator.
template <class E> E read_enum(Reader& r) {
    if (peek(r) != '"') invalid_type(r, "variant identifier");
    const std::string text = r.read_string();
    const auto& texts = EnumTexts<E>::texts;
    if (auto i = variant_index(texts, text)) return static_cast<E>(*i);
    r.fail("unknown variant `" + text + "`, expected " + expected_variants(texts));
}

// The element type is deduced from what read_element returns, so a new list needs no more than an
// element reader. An empty array gives an empty vector.
template <class F> auto read_list(Reader& r, F read_element) {
    using T = decltype(read_element(r));
    if (peek(r) != '[') invalid_type(r, "a sequence");
    std::vector<T> out;
    r.begin_array();
    // The flag lives outside the loop because next_element needs to know whether it is at the
    // opening element or at a later one.
    bool first = true;
    while (r.next_element(first)) out.push_back(read_element(r));
    r.end_array();
    return out;
}

// Reads an object whose keys are free names, such as resources or effect targets. The result is
// ordered by key, so the order in the input is lost.
template <class F> auto read_map(Reader& r, F read_element) {
    using T = decltype(read_element(r));
    if (peek(r) != '{') invalid_type(r, "a map");
    std::map<std::string, T> out;
    r.begin_object();
    bool first = true;
    std::string key;
    while (r.next_key(key, first)) {
        r.expect_colon();
        T value = read_element(r);
        // A repeated name replaces the earlier value, so the last one wins. This differs from
        // read_record, where a repeated known field is an error. The key is moved out here and
        // filled again by the next next_key call.
        out.insert_or_assign(std::move(key), std::move(value));
    }
    r.end_object();
    return out;
}

// One key of a record: how to read its value, and whether it must appear.
struct Field {
    // A view, so the text behind it must outlive the table. The tables below use string literals.
    std::string_view key;
    // Checked for objects only; in the array form the position decides, and optional fields need
    // an element as well unless short sequences are allowed.
    bool required;
    // Must consume exactly one value from the reader. The callbacks in this code capture the
    // struct being filled by reference, so a table may not outlive the function that builds it.
    std::function<void(Reader&)> read;
};

// Reads a record given as an object (keys in any order, unknown keys
// skipped) or as an array of its values in field order.
void read_record(Reader& r, std::string_view name, std::span<const Field> fields,
                 bool short_sequence_allowed = false) {
    // The first character picks the form. Either way the callbacks write straight into the
    // caller's struct, so after a failure it may be half filled; the exception keeps it from being
    // returned.
    const char c = peek(r);
    if (c == '{') {
        // Indexed by position in the field table, which limits a record to 16 fields. The largest
        // table here, for VibeSchema, has 11; a record with more than 16 needs a wider bitset.
        std::bitset<16> seen;
        r.begin_object();
        bool first = true;
        std::string key;
        while (r.next_key(key, first)) {
            std::optional<std::size_t> index;
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (fields[i].key == key) index = i;
            // Unknown keys are skipped together with their values, however deeply nested, and may
            // repeat because they are not tracked in seen.
            if (!index) {
                r.expect_colon();
                r.skip_value();
                continue;
            }
            // Tested before the colon and value are read, so a second occurrence fails whether or
            // not its value is valid.
            if (seen[*index]) fail_at_object_end(r, "duplicate field `" + key + "`");
            r.expect_colon();
            try {
                fields[*index].read(r);
            } catch (const DeferredError& e) {
                // The bad value has already been consumed, so the next token is a comma or the
                // closing brace. For an effect whose value is true and comes last, the brace is
                // consumed first and the error is reported past it.
                fail_at_object_end(r, e.detail);
            }
            seen[*index] = true;
        }
        r.end_object();
        // Runs after end_object, so a missing field is reported past the closing brace. With
        // several missing, the first in table order is named, regardless of the order of the keys
        // in the input.
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !seen[i]) r.fail("missing field `" + std::string(fields[i].key) + "`");
        return;
    }
    if (c == '[') {
        r.begin_array();
        bool first = true;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            // Running out of elements is an error even if the remaining fields are optional. A
            // ResourceDefinition given as [1, 0] fails with "invalid length 2, expected struct
            // ResourceDefinition with 3 elements", while [1, 0, null] is accepted and leaves max
            // empty.
            if (!r.next_element(first)) {
                // Stops without looking at the required flags, so the option suits only records in
                // which no field is required.
                if (short_sequence_allowed) break;
                std::string message = "invalid length ";
                json::append_u64(message, i);
                message += ", expected struct ";
                message += name;
                message += " with ";
                json::append_u64(message, fields.size());
                message += fields.size() == 1 ? " element" : " elements";
                fail_at_array_end(r, message);
            }
            try {
                fields[i].read(r);
            } catch (const DeferredError& e) {
                fail_at_array_end(r, e.detail);
            }
        }
        r.end_array();
        return;
    }
    // Neither bracket was found and nothing has been consumed, so the message can still describe
    // the value that is there.
    invalid_type(r, "struct " + std::string(name));
}

Metadata read_metadata(Reader& r) {
    Metadata m;
    const Field fields[] = {
        {"name", true, [&](Reader& x) { m.name = read_str(x); }},
        {"description", false, [&](Reader& x) { m.description = read_optional<std::string>(x, read_str); }},
    };
    read_record(r, "Metadata", fields);
    return m;
}

TimeConfig read_time(Reader& r) {
    TimeConfig t;
    const Field fields[] = {
        {"type", true, [&](Reader& x) { t.type = read_enum<TimeMode>(x); }},
        {"horizon", true, [&](Reader& x) { t.horizon = read_usize(x); }},
    };
    read_record(r, "TimeConfig", fields);
    return t;
}

// Bounds are taken as given: nothing here compares initial with min or max.
ResourceDefinition read_resource(Reader& r) {
    ResourceDefinition d;
    const Field fields[] = {
        {"initial", true, [&](Reader& x) { d.initial = read_f64(x); }},
        {"min", true, [&](Reader& x) { d.min = read_f64(x); }},
        {"max", false, [&](Reader& x) { d.max = read_optional<double>(x, read_f64); }},
    };
    read_record(r, "ResourceDefinition", fields);
    return d;
}

// The initial value is kept as raw JSON and is not checked against the type, because the type key
// may come later in the object.
VariableDefinition read_variable(Reader& r) {
    VariableDefinition d;
    const Field fields[] = {
        {"type", true, [&](Reader& x) { d.type = read_enum<VariableType>(x); }},
        {"initial", true, [&](Reader& x) { d.initial = x.read_value(); }},
        {"min", false, [&](Reader& x) { d.min = read_optional<double>(x, read_f64); }},
        {"max", false, [&](Reader& x) { d.max = read_optional<double>(x, read_f64); }},
        {"discretization", true, [&](Reader& x) { d.discretization = read_f64(x); }},
    };
    read_record(r, "VariableDefinition", fields);
    return d;
}

// Reads the value whole before deciding: a number becomes a double, a string stays a string, and
// null, booleans, arrays and objects are refused. The refusal has to be a DeferredError so that
// read_record can place it at the end of the effect.
EffectValue read_effect_value(Reader& r) {
    const json::Value v = r.read_value();
    if (auto d = v.as_double()) return *d;
    if (auto s = v.get_if<std::string>()) return *s;
    throw DeferredError{"data did not match any variant of untagged enum EffectValue"};
}

Effect read_effect(Reader& r) {
    Effect e;
    const Field fields[] = {
        {"op", true, [&](Reader& x) { e.op = read_enum<EffectOp>(x); }},
        {"value", true, [&](Reader& x) { e.value = read_effect_value(x); }},
    };
    read_record(r, "Effect", fields);
    return e;
}

// The map key is the name the effect applies to, so one action or transition holds at most one
// effect per name.
EffectMap read_effects(Reader& r) { return read_map(r, read_effect); }

std::vector<std::string> read_string_list(Reader& r) { return read_list(r, read_str); }

// In the array form the table order is the element order, so moving a row changes which inputs are
// accepted. The optional valid_from differs from valid_until: it may be left out, but an explicit
// null fails because read_usize wants a number.
ActionDefinition read_action(Reader& r) {
    ActionDefinition a;
    const Field fields[] = {
        {"name", true, [&](Reader& x) { a.name = read_str(x); }},
        {"cost", true, [&](Reader& x) { a.cost = read_map(x, read_f64); }},
        {"effects", true, [&](Reader& x) { a.effects = read_effects(x); }},
        {"preconditions", false,
         [&](Reader& x) { a.preconditions = read_optional<std::vector<std::string>>(x, read_string_list); }},
        {"valid_from", false, [&](Reader& x) { a.valid_from = read_usize(x); }},
        {"valid_until", false, [&](Reader& x) { a.valid_until = read_optional<std::uint64_t>(x, read_usize); }},
    };
    read_record(r, "ActionDefinition", fields);
    return a;
}

// As with actions, valid_from may be absent but not null, whereas condition and valid_until accept
// both.
TransitionDefinition read_transition(Reader& r) {
    TransitionDefinition t;
    const Field fields[] = {
        {"name", true, [&](Reader& x) { t.name = read_str(x); }},
        {"type", true, [&](Reader& x) { t.type = read_enum<TransitionType>(x); }},
        {"priority", true, [&](Reader& x) { t.priority = read_i32(x); }},
        {"condition", false, [&](Reader& x) { t.condition = read_optional<std::string>(x, read_str); }},
        {"effects", true, [&](Reader& x) { t.effects = read_effects(x); }},
        {"valid_from", false, [&](Reader& x) { t.valid_from = read_usize(x); }},
        {"valid_until", false, [&](Reader& x) { t.valid_until = read_optional<std::uint64_t>(x, read_usize); }},
    };
    read_record(r, "TransitionDefinition", fields);
    return t;
}

// An operator or value that is absent or null is accepted for any constraint type; the combination
// is not examined here.
ConstraintDefinition read_constraint(Reader& r) {
    ConstraintDefinition c;
    const Field fields[] = {
        {"type", true, [&](Reader& x) { c.type = read_enum<ConstraintType>(x); }},
        {"mode", true, [&](Reader& x) { c.mode = read_enum<ConstraintMode>(x); }},
        {"variable", true, [&](Reader& x) { c.variable = read_str(x); }},
        {"operator", false,
         [&](Reader& x) { c.op = read_optional<ComparisonOperator>(x, read_enum<ComparisonOperator>); }},
        {"value", false, [&](Reader& x) { c.value = read_optional<double>(x, read_f64); }},
    };
    read_record(r, "ConstraintDefinition", fields);
    return c;
}

GoalCondition read_goal_condition(Reader& r) {
    GoalCondition g;
    const Field fields[] = {
        {"variable", true, [&](Reader& x) { g.variable = read_str(x); }},
        {"operator", true, [&](Reader& x) { g.op = read_enum<ComparisonOperator>(x); }},
        {"value", true, [&](Reader& x) { g.value = read_f64(x); }},
    };
    read_record(r, "GoalCondition", fields);
    return g;
}

GoalDefinition read_goal(Reader& r) {
    GoalDefinition g;
    const Field fields[] = {
        {"type", true, [&](Reader& x) { g.type = read_enum<GoalType>(x); }},
        {"conditions", true, [&](Reader& x) { g.conditions = read_list(x, read_goal_condition); }},
    };
    read_record(r, "GoalDefinition", fields);
    return g;
}

// The consumed_states list may be missing, which leaves the default, but null is refused because
// read_string_list expects an array. The other optional fields take null as empty.
AgentScenario read_agent(Reader& r) {
    AgentScenario a;
    const Field fields[] = {
        {"id", true, [&](Reader& x) { a.id = read_str(x); }},
        {"budget", false, [&](Reader& x) { a.budget = read_optional<double>(x, read_f64); }},
        {"consumed_states", false, [&](Reader& x) { a.consumed_states = read_string_list(x); }},
        {"attacker_strength", false, [&](Reader& x) { a.attacker_strength = read_optional<double>(x, read_f64); }},
        {"role", false, [&](Reader& x) { a.role = read_optional<AgentRole>(x, read_enum<AgentRole>); }},
    };
    read_record(r, "AgentScenario", fields);
    return a;
}

DiscoveryEdgeInput read_discovery_edge(Reader& r) {
    DiscoveryEdgeInput e;
    const Field fields[] = {
        {"from", true, [&](Reader& x) { e.from = read_str(x); }},
        {"to", true, [&](Reader& x) { e.to = read_str(x); }},
        {"cost", true, [&](Reader& x) { e.cost = read_f64(x); }},
    };
    read_record(r, "DiscoveryEdgeInput", fields);
    return e;
}

DiscoveryEventInput read_discovery_event(Reader& r) {
    DiscoveryEventInput e;
    const Field fields[] = {
        {"time", true, [&](Reader& x) { e.time = read_usize(x); }},
        {"new_states", false, [&](Reader& x) { e.new_states = read_string_list(x); }},
        {"new_edges", false, [&](Reader& x) { e.new_edges = read_list(x, read_discovery_edge); }},
    };
    read_record(r, "DiscoveryEventInput", fields);
    return e;
}

CompositionSubsystemInput read_subsystem(Reader& r) {
    CompositionSubsystemInput s;
    const Field fields[] = {
        {"name", true, [&](Reader& x) { s.name = read_str(x); }},
        {"volume", true, [&](Reader& x) { s.volume = read_f64(x); }},
        {"thickness", true, [&](Reader& x) { s.thickness = read_f64(x); }},
        {"kappa", true, [&](Reader& x) { s.kappa = read_f64(x); }},
    };
    read_record(r, "CompositionSubsystemInput", fields);
    return s;
}

RiskProfile read_risk_profile(Reader& r) {
    RiskProfile p;
    const Field fields[] = {
        {"cost_fp", true, [&](Reader& x) { p.cost_fp = read_f64(x); }},
        {"cost_fn", true, [&](Reader& x) { p.cost_fn = read_f64(x); }},
    };
    read_record(r, "RiskProfile", fields);
    return p;
}

// None of the seven fields is required, which is what makes short sequences acceptable: an empty
// object and an empty array both give a TheoremInputs with its defaults. The list fields do not
// accept null, while the single-value ones do.
TheoremInputs read_theorem_inputs(Reader& r) {
    TheoremInputs t;
    const Field fields[] = {
        {"agents", false, [&](Reader& x) { t.agents = read_list(x, read_agent); }},
        {"critical_epsilon", false, [&](Reader& x) { t.critical_epsilon = read_optional<double>(x, read_f64); }},
        {"discovery_events", false, [&](Reader& x) { t.discovery_events = read_list(x, read_discovery_event); }},
        {"composition_subsystems", false,
         [&](Reader& x) { t.composition_subsystems = read_list(x, read_subsystem); }},
        {"risk_profile", false, [&](Reader& x) { t.risk_profile = read_optional<RiskProfile>(x, read_risk_profile); }},
        {"coupling_gamma", false, [&](Reader& x) { t.coupling_gamma = read_optional<double>(x, read_f64); }},
        {"reinforcement_beta", false,
         [&](Reader& x) { t.reinforcement_beta = read_optional<double>(x, read_f64); }},
    };
    read_record(r, "TheoremInputs", fields, /*short_sequence_allowed=*/true);
    return t;
}

// Indexed in both directions: reading casts a position to OmegaAbs::Kind and writing casts the
// kind back to a position. The order must match the enumerators, or a written schema would read
// back as another kind.
constexpr std::array<std::string_view, 3> OMEGA_ABS_TAGS{"defined", "unbounded", "degenerate"};

// Reads the adjacently tagged form {"type": tag, "value": content} (or the
// sequence [tag, content]). A content that follows its tag is read directly;
// one that comes first is held until the tag is known. The unit variants
// ignore any content.
OmegaAbs read_omega_abs(Reader& r) {
    // The text serves both as the expected type in type errors and as the tail of the length
    // errors.
    constexpr std::string_view expecting = "adjacently tagged enum OmegaAbs";
    const char c = peek(r);
    if (c != '{' && c != '[') invalid_type(r, expecting);
    std::optional<OmegaAbs::Kind> kind;
    // Sets kind as its result, and the rest of the function uses an engaged kind as the sign that
    // the tag has been seen.
    auto read_tag = [&](Reader& x) {
        if (peek(x) != '"') invalid_type(x, "variant identifier");
        const std::string text = x.read_string();
        auto i = variant_index(OMEGA_ABS_TAGS, text);
        if (!i) x.fail("unknown variant `" + text + "`, expected " + expected_variants(OMEGA_ABS_TAGS));
        kind = static_cast<OmegaAbs::Kind>(*i);
    };
    // The content once the tag is known: a number for "defined".
    auto read_content = [&](Reader& x) -> double {
        // Dereferences kind, so it may run only after read_tag. For the other two kinds the
        // content is still consumed, to keep the reader in step, and 0.0 stands in for it.
        if (*kind == OmegaAbs::Kind::Defined) return read_f64(x);
        x.skip_value();
        return 0.0;
    };
    if (c == '[') {
        r.begin_array();
        bool first = true;
        std::string message(expecting);
        if (!r.next_element(first)) fail_at_array_end(r, "invalid length 0, expected " + message);
        read_tag(r);
        // The array form needs a second element for all kinds: ["unbounded"] fails with length 1,
        // and ["unbounded", null] is accepted. In the object form the content may be left out for
        // that tag.
        if (!r.next_element(first)) fail_at_array_end(r, "invalid length 1, expected " + message);
        const double value = read_content(r);
        r.end_array();
        return {*kind, value};
    }
    r.begin_object();
    bool first = true;
    std::string key;
    std::optional<json::Value> held;  // content seen before the tag
    std::optional<double> value;      // content read after the tag
    // Kept apart from held and value because the content may end up in either one, and a second
    // content key has to be caught in both cases.
    bool has_content = false;
    while (r.next_key(key, first)) {
        const bool is_tag = key == "type";
        const bool is_content = key == "value";
        if ((is_tag && kind) || (is_content && has_content)) {
            fail_at_object_end(r, "duplicate field `" + key + "`");
        }
        r.expect_colon();
        if (is_tag) {
            read_tag(r);
            // The content came first. For {"value": 2.5, "type": "defined"}, 2.5 is held on the
            // first key and converted here on the second. For the other tags the held value is
            // dropped unchecked.
            if (held && *kind == OmegaAbs::Kind::Defined) {
                value = held->as_double();
                if (!value) fail_at_object_end(r, "invalid type: " + json::describe_value(*held) + ", expected f64");
            }
        } else if (is_content) {
            has_content = true;
            // With the tag known, a wrong type fails at the value itself. Without it the value
            // can't be judged yet, so it is held whole.
            if (kind) value = read_content(r);
            else held = r.read_value();
        } else {
            r.skip_value();
        }
    }
    r.end_object();
    if (!kind) r.fail("missing field `type`");
    // Has to come before the check for a value, since these kinds are valid without content.
    if (*kind != OmegaAbs::Kind::Defined) return {*kind, 0.0};
    if (!value) r.fail("missing field `value`");
    return OmegaAbs::defined(*value);
}

// The omega_abs field has its own reader because its shape depends on a tag, which a fixed field
// table can't express.
VolumeMetrics read_volume_metrics(Reader& r) {
    VolumeMetrics m;
    const Field fields[] = {
        {"omega_rel", true, [&](Reader& x) { m.omega_rel = read_f64(x); }},
        {"omega_abs", true, [&](Reader& x) { m.omega_abs = read_omega_abs(x); }},
        {"scale_base", false, [&](Reader& x) { m.scale_base = read_optional<double>(x, read_f64); }},
        {"total_possible_states", true, [&](Reader& x) { m.total_possible_states = read_f64(x); }},
        {"total_box_volume", true, [&](Reader& x) { m.total_box_volume = read_f64(x); }},
        {"bounded_dims", true, [&](Reader& x) { m.bounded_dims = read_usize(x); }},
        {"total_dims", true, [&](Reader& x) { m.total_dims = read_usize(x); }},
    };
    read_record(r, "VolumeMetrics", fields);
    return m;
}

// Names used in goals, constraints and effects are not matched against the declared resources and
// variables here; a schema that parses is well formed in shape only.
VibeSchema read_schema(Reader& r) {
    VibeSchema s;
    const Field fields[] = {
        {"version", true, [&](Reader& x) { s.version = read_str(x); }},
        {"metadata", true, [&](Reader& x) { s.metadata = read_metadata(x); }},
        {"time", true, [&](Reader& x) { s.time = read_time(x); }},
        {"resources", true, [&](Reader& x) { s.resources = read_map(x, read_resource); }},
        {"variables", true, [&](Reader& x) { s.variables = read_map(x, read_variable); }},
        {"actions", true, [&](Reader& x) { s.actions = read_list(x, read_action); }},
        {"transitions", true, [&](Reader& x) { s.transitions = read_list(x, read_transition); }},
        {"constraints", true, [&](Reader& x) { s.constraints = read_list(x, read_constraint); }},
        {"goal", true, [&](Reader& x) { s.goal = read_goal(x); }},
        {"theorem_inputs", false,
         [&](Reader& x) { s.theorem_inputs = read_optional<TheoremInputs>(x, read_theorem_inputs); }},
        {"volume_metrics", false,
         [&](Reader& x) { s.volume_metrics = read_optional<VolumeMetrics>(x, read_volume_metrics); }},
    };
    read_record(r, "VibeSchema", fields);
    return s;
}

// ---- writing ---------------------------------------------------------------

json::Value number(double d) { return std::isfinite(d) ? json::Value(d) : json::Value(nullptr); }
// Yields null in two cases: when the optional is empty and when it holds an infinity or NaN, which
// JSON cannot represent.
json::Value optional_number(const std::optional<double>& d) { return d ? number(*d) : json::Value(nullptr); }
json::Value text(std::string_view s) { return json::Value(std::string(s)); }
template <class E> json::Value enum_text(E e) { return text(to_text(e)); }

json::Value string_list(const std::vector<std::string>& items) {
    json::Array out;
    for (const auto& s : items) out.emplace_back(s);
    return out;
}

json::Value write_effects(const EffectMap& effects) {
    json::Object out;
    for (const auto& [name, e] : effects) {
        json::Object o;
        o["op"] = enum_text(e.op);
        // The two alternatives part ways because a double must pass through number() to turn
        // non-finite values into null, while a string is stored as it is.
        o["value"] = std::visit(
            [](const auto& v) -> json::Value {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, double>) return number(v);
                else return json::Value(v);
            },
            e.value);
        out[name] = std::move(o);
    }
    return out;
}

json::Value write_omega_abs(const OmegaAbs& a) {
    json::Object o;
    o["type"] = text(OMEGA_ABS_TAGS[static_cast<std::size_t>(a.kind)]);
    // The value key is written for defined alone; read_omega_abs does not ask for it with the
    // other tags.
    if (a.kind == OmegaAbs::Kind::Defined) o["value"] = number(a.value);
    return o;
}

// Empty lists and empty optionals are left out rather than written as null. For the lists this
// matters when the output is read back, because read_theorem_inputs refuses null there but accepts
// a missing key.
json::Value write_theorem_inputs(const TheoremInputs& t) {
    json::Object o;
    if (!t.agents.empty()) {
        json::Array agents;
        for (const auto& a : t.agents) {
            json::Object ao;
            ao["id"] = a.id;
            if (a.budget) ao["budget"] = number(*a.budget);
            if (!a.consumed_states.empty()) ao["consumed_states"] = string_list(a.consumed_states);
            if (a.attacker_strength) ao["attacker_strength"] = number(*a.attacker_strength);
            if (a.role) ao["role"] = enum_text(*a.role);
            agents.emplace_back(std::move(ao));
        }
        o["agents"] = std::move(agents);
    }
    if (t.critical_epsilon) o["critical_epsilon"] = number(*t.critical_epsilon);
    if (!t.discovery_events.empty()) {
        json::Array events;
        for (const auto& e : t.discovery_events) {
            json::Object eo;
            eo["time"] = json::Value(e.time);
            if (!e.new_states.empty()) eo["new_states"] = string_list(e.new_states);
            if (!e.new_edges.empty()) {
                json::Array edges;
                for (const auto& edge : e.new_edges) {
                    json::Object x;
                    x["from"] = edge.from;
                    x["to"] = edge.to;
                    x["cost"] = number(edge.cost);
                    edges.emplace_back(std::move(x));
                }
                eo["new_edges"] = std::move(edges);
            }
            events.emplace_back(std::move(eo));
        }
        o["discovery_events"] = std::move(events);
    }
    if (!t.composition_subsystems.empty()) {
        json::Array subs;
        for (const auto& s : t.composition_subsystems) {
            json::Object so;
            so["name"] = s.name;
            so["volume"] = number(s.volume);
            so["thickness"] = number(s.thickness);
            so["kappa"] = number(s.kappa);
            subs.emplace_back(std::move(so));
        }
        o["composition_subsystems"] = std::move(subs);
    }
    if (t.risk_profile) {
        json::Object p;
        p["cost_fp"] = number(t.risk_profile->cost_fp);
        p["cost_fn"] = number(t.risk_profile->cost_fn);
        o["risk_profile"] = std::move(p);
    }
    if (t.coupling_gamma) o["coupling_gamma"] = number(*t.coupling_gamma);
    if (t.reinforcement_beta) o["reinforcement_beta"] = number(*t.reinforcement_beta);
    return o;
}

}  // namespace

// Returns either a schema with an empty message or no schema with the reader's message. Only
// json::ReadError is turned into a result; other exceptions, such as a failed allocation, reach
// the caller.
ParseResult parse_schema(std::string_view text) {
    try {
        Reader reader(text);
        VibeSchema schema = read_schema(reader);
        // Runs after the schema is complete, and an error raised here still discards it.
        reader.finish();
        return {std::move(schema), {}};
    } catch (const json::ReadError& e) {
        return {std::nullopt, e.what()};
    }
}

// Builds the object section by section under the same keys that read_schema accepts. Optional
// parts are not treated alike: some are written as null and others omitted, so check the line
// concerned before changing how an empty value appears.
json::Value write_schema(const VibeSchema& s) {
    json::Object root;
    root["version"] = s.version;
    {
        json::Object m;
        m["name"] = s.metadata.name;
        m["description"] = s.metadata.description ? json::Value(*s.metadata.description) : json::Value(nullptr);
        root["metadata"] = std::move(m);
    }
    {
        json::Object t;
        t["type"] = text("discrete");
        t["horizon"] = json::Value(s.time.horizon);
        root["time"] = std::move(t);
    }
    {
        json::Object resources;
        for (const auto& [name, r] : s.resources) {
            json::Object o;
            o["initial"] = number(r.initial);
            o["min"] = number(r.min);
            o["max"] = optional_number(r.max);
            resources[name] = std::move(o);
        }
        root["resources"] = std::move(resources);
    }
    {
        json::Object variables;
        for (const auto& [name, v] : s.variables) {
            json::Object o;
            o["type"] = enum_text(v.type);
            // The raw JSON from the schema goes out unchanged, without a detour through number().
            o["initial"] = v.initial;
            o["min"] = optional_number(v.min);
            o["max"] = optional_number(v.max);
            o["discretization"] = number(v.discretization);
            variables[name] = std::move(o);
        }
        root["variables"] = std::move(variables);
    }
    {
        json::Array actions;
        for (const auto& a : s.actions) {
            json::Object o;
            o["name"] = a.name;
            json::Object cost;
            for (const auto& [k, v] : a.cost) cost[k] = number(v);
            o["cost"] = std::move(cost);
            o["effects"] = write_effects(a.effects);
            o["preconditions"] = a.preconditions ? string_list(*a.preconditions) : json::Value(nullptr);
            o["valid_from"] = json::Value(a.valid_from);
            // An empty valid_until is omitted for actions but written as null for transitions
            // below. Both forms read back as an empty optional.
            if (a.valid_until) o["valid_until"] = json::Value(*a.valid_until);
            actions.emplace_back(std::move(o));
        }
        root["actions"] = std::move(actions);
    }
    {
        json::Array transitions;
        for (const auto& t : s.transitions) {
            json::Object o;
            o["name"] = t.name;
            o["type"] = enum_text(t.type);
            // Widened as a signed type so that negative priorities keep their sign.
            o["priority"] = json::Value(static_cast<std::int64_t>(t.priority));
            o["condition"] = t.condition ? json::Value(*t.condition) : json::Value(nullptr);
            o["effects"] = write_effects(t.effects);
            o["valid_from"] = json::Value(t.valid_from);
            o["valid_until"] = t.valid_until ? json::Value(*t.valid_until) : json::Value(nullptr);
            transitions.emplace_back(std::move(o));
        }
        root["transitions"] = std::move(transitions);
    }
    {
        json::Array constraints;
        for (const auto& c : s.constraints) {
            json::Object o;
            o["type"] = enum_text(c.type);
            o["mode"] = enum_text(c.mode);
            o["variable"] = c.variable;
            o["operator"] = c.op ? enum_text(*c.op) : json::Value(nullptr);
            o["value"] = optional_number(c.value);
            constraints.emplace_back(std::move(o));
        }
        root["constraints"] = std::move(constraints);
    }
    {
        json::Object g;
        g["type"] = enum_text(s.goal.type);
        json::Array conditions;
        for (const auto& c : s.goal.conditions) {
            json::Object o;
            o["variable"] = c.variable;
            o["operator"] = enum_text(c.op);
            o["value"] = number(c.value);
            conditions.emplace_back(std::move(o));
        }
        g["conditions"] = std::move(conditions);
        root["goal"] = std::move(g);
    }
    // Written whenever the optional is engaged, even if the result is an empty object, so
    // present-but-empty inputs stay distinct from absent ones.
    if (s.theorem_inputs) root["theorem_inputs"] = write_theorem_inputs(*s.theorem_inputs);
    if (s.volume_metrics) {
        const auto& m = *s.volume_metrics;
        json::Object o;
        o["omega_rel"] = number(m.omega_rel);
        o["omega_abs"] = write_omega_abs(m.omega_abs);
        o["scale_base"] = optional_number(m.scale_base);
        o["total_possible_states"] = number(m.total_possible_states);
        o["total_box_volume"] = number(m.total_box_volume);
        o["bounded_dims"] = json::Value(m.bounded_dims);
        o["total_dims"] = json::Value(m.total_dims);
        root["volume_metrics"] = std::move(o);
    }
    return root;
}

// Scans the effect maps of the actions and then of the transitions, stopping at the first hit.
// Only the target names count, not names mentioned inside effect values or conditions, and the
// cost grows with the number of both lists on each call.
bool is_effect_target(const VibeSchema& schema, const std::string& name) {
    for (const ActionDefinition& a : schema.actions)
        if (a.effects.contains(name)) return true;
    for (const TransitionDefinition& t : schema.transitions)
        if (t.effects.contains(name)) return true;
    return false;
}

}  // namespace quorlin::vibe
