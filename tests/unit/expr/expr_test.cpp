#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "expr/Expr.h"
#include "log/LogCapture.h"
#include "record/Context.h"
#include "record/Element.h"

namespace {

// A record answering fetch by name from a table of values; counts what it
// hands out so that the tests see every fetched element freed.
class VarRecord : public Context {
public:
    struct Var {
        QW_Type type;
        int64_t i;
        double f;
        std::string s;
    };

    VarRecord& set_int(const std::string& name, int64_t v) { return put(name, {QW_INT64, v, 0, ""}); }
    VarRecord& set_float(const std::string& name, double v) { return put(name, {QW_FLOAT, 0, v, ""}); }
    VarRecord& set_string(const std::string& name, const std::string& v) {
        return put(name, {QW_STRING, 0, 0, v});
    }
    // An empty list of integers.
    VarRecord& set_record(const std::string& name) { return put(name, {QW_CONTEXT, 0, 0, ""}); }
    // Lists, as a machine answers its features and pools (QW_ARRAY with i
    // 1 for integers, 0 for strings).
    VarRecord& set_strings(const std::string& name, std::vector<std::string> v) {
        strings_[name] = std::move(v);
        return put(name, {QW_ARRAY, 0, 0, ""});
    }
    VarRecord& set_ints(const std::string& name, std::vector<int> v) {
        ints_[name] = std::move(v);
        return put(name, {QW_ARRAY, 1, 0, ""});
    }

    Element* fetch(const char* name) override {
        auto it = vars_.find(name);
        if (it == vars_.end()) return nullptr;
        ++fetches;
        const Var& v = it->second;
        switch (v.type) {
        case QW_FLOAT: return Element::allocate_float(v.f);
        case QW_STRING: return Element::allocate_string(v.s.c_str());
        case QW_CONTEXT: return Element::allocate_array(QW_INTEGER, &empty_, 0);
        case QW_ARRAY:
            if (v.i == 1) {
                auto* list = new Vector<int>;
                for (int n : ints_[name]) list->insert(n);
                return Element::allocate_array(QW_INTEGER, list, 1);
            } else {
                auto* list = new Vector<string>;
                for (const std::string& t : strings_[name]) list->insert(string(t.c_str()));
                return Element::allocate_array(QW_STRING, list, 1);
            }
        default:
            if (v.i >= INT32_MIN && v.i <= INT32_MAX) return Element::allocate_int(static_cast<int32_t>(v.i));
            return Element::allocate_int64(v.i);
        }
    }
    using Context::fetch;

    int fetches = 0;

private:
    VarRecord& put(const std::string& name, Var v) {
        vars_[name] = v;
        return *this;
    }
    std::map<std::string, Var> vars_;
    std::map<std::string, std::vector<std::string>> strings_;
    std::map<std::string, std::vector<int>> ints_;
    Vector<int> empty_;
};

enum class Expect { INT, FLOAT, STRING, PARSE_ERROR, EVAL_ERROR };
// How the row is evaluated: eval() into an element, or one of the helpers.
enum class Via { ELEMENT, INT, FLOAT, BOOL };
// Which of the two records the evaluation sees, in order.
enum class Recs { BOTH, SECOND_FIRST, SECOND, NONE };

struct Case {
    const char* text;
    Recs recs;
    Via via;
    Expect expect;
    int64_t i;         // INT (and BOOL)
    double f;          // FLOAT
    const char* what;  // STRING: the value; errors: a part of the logged reason
};

// First record: LoadAvg 2.0, Cpus 4, Arch "x86_64", Shared 1, Big 2^40,
// Min the smallest 64-bit integer, Huge 1e308, Blob an array.
// Second record: Shared 2, Memory 1024, Name "NodeA", Arch "ppc64",
// Feature the list "road" "GPU", Pool the list 1 2.
const Case kCases[] = {
    // literals, precedence and grouping
    {"X = 7", Recs::NONE, Via::ELEMENT, Expect::INT, 7, 0, nullptr},
    {"X = 1 + 2 * 3", Recs::NONE, Via::ELEMENT, Expect::INT, 7, 0, nullptr},
    {"X = (1 + 2) * 3", Recs::NONE, Via::ELEMENT, Expect::INT, 9, 0, nullptr},
    {"X = 10 - 4 - 3", Recs::NONE, Via::ELEMENT, Expect::INT, 3, 0, nullptr},
    {"X = 100 / 10 / 5", Recs::NONE, Via::ELEMENT, Expect::INT, 2, 0, nullptr},
    {"X = 2 + 3 * 4 % 5 - 1", Recs::NONE, Via::ELEMENT, Expect::INT, 3, 0, nullptr},
    {"X = 1 + 1 == 2 > 0", Recs::NONE, Via::ELEMENT, Expect::INT, 0, 0, nullptr},
    {"X = 1 || 0 && 0", Recs::NONE, Via::ELEMENT, Expect::INT, 1, 0, nullptr},
    {"X = -7 / 2", Recs::NONE, Via::ELEMENT, Expect::INT, -3, 0, nullptr},
    {"X = -7 % 3", Recs::NONE, Via::ELEMENT, Expect::INT, -1, 0, nullptr},
    {"X=\t(((3)))\n", Recs::NONE, Via::ELEMENT, Expect::INT, 3, 0, nullptr},
    // unary operators
    {"X = -3 * -2", Recs::NONE, Via::ELEMENT, Expect::INT, 6, 0, nullptr},
    {"X = - -3", Recs::NONE, Via::ELEMENT, Expect::INT, 3, 0, nullptr},
    {"X = -2 * 3 + +1", Recs::NONE, Via::ELEMENT, Expect::INT, -5, 0, nullptr},
    {"X = -(2 + 3)", Recs::NONE, Via::ELEMENT, Expect::INT, -5, 0, nullptr},
    {"X = !0 + !5", Recs::NONE, Via::ELEMENT, Expect::INT, 1, 0, nullptr},
    {"X = !0.0", Recs::NONE, Via::ELEMENT, Expect::INT, 1, 0, nullptr},
    // float literals and int/float mixing
    {"X = 1.5", Recs::NONE, Via::ELEMENT, Expect::FLOAT, 0, 1.5, nullptr},
    {"X = .5 + 2e1", Recs::NONE, Via::ELEMENT, Expect::FLOAT, 0, 20.5, nullptr},
    {"X = 7 / 2.0", Recs::NONE, Via::ELEMENT, Expect::FLOAT, 0, 3.5, nullptr},
    {"X = 7 / 2 * 1.0", Recs::NONE, Via::ELEMENT, Expect::FLOAT, 0, 3.0, nullptr},
    {"X = 1 + 0.25", Recs::NONE, Via::ELEMENT, Expect::FLOAT, 0, 1.25, nullptr},
    {"X = 3 == 3.0", Recs::NONE, Via::ELEMENT, Expect::INT, 1, 0, nullptr},
    {"X = 2 < 2.5", Recs::NONE, Via::ELEMENT, Expect::INT, 1, 0, nullptr},
    // the default machine and step priorities
    {"MACHPRIO = 0 - (LoadAvg)", Recs::BOTH, Via::ELEMENT, Expect::FLOAT, 0, -2.0, nullptr},
    {"MACHPRIO = 0 - (LoadAvg)", Recs::BOTH, Via::FLOAT, Expect::FLOAT, 0, -2.0, nullptr},
    {"SYSPRIO = 0", Recs::NONE, Via::INT, Expect::INT, 0, 0, nullptr},
    // names, looked up in the records in order
    {"X = Cpus * 2 + Memory", Recs::BOTH, Via::ELEMENT, Expect::INT, 1032, 0, nullptr},
    {"X = Shared", Recs::BOTH, Via::ELEMENT, Expect::INT, 1, 0, nullptr},
    {"X = Shared", Recs::SECOND_FIRST, Via::ELEMENT, Expect::INT, 2, 0, nullptr},
    {"X = Shared", Recs::SECOND, Via::ELEMENT, Expect::INT, 2, 0, nullptr},
    {"X = Name", Recs::BOTH, Via::ELEMENT, Expect::STRING, 0, 0, "NodeA"},
    {"X = Big * 1024", Recs::BOTH, Via::ELEMENT, Expect::INT, int64_t(1) << 50, 0, nullptr},
    {"X = Cpus", Recs::SECOND, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "\"Cpus\" is not defined"},
    {"X = Blob + 1", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "'+' cannot take a set and a integer"},
    // comparisons and booleans, with strings compared case-blind
    {"X = Cpus >= 4 && Memory > 512", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Cpus < 4 || Memory <= 512", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Cpus != 4", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = 2 && 3.5", Recs::NONE, Via::ELEMENT, Expect::INT, 1, 0, nullptr},
    {"X = LoadAvg", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Arch == \"X86_64\"", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Arch == \"x86_64\"", Recs::SECOND_FIRST, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Name != \"nodea\"", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = \"abc\" < \"ABD\"", Recs::NONE, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = \"say \\\"hi\\\"\"", Recs::NONE, Via::ELEMENT, Expect::STRING, 0, 0, "say \"hi\""},
    // sets and lists: == asks for a member in common, != for none
    {"X = Feature == \"gpu\"", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = \"gpu\" == Feature", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Feature == \"tape\"", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Feature != \"road\"", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Feature != \"tape\"", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = (Feature == \"road\") && (Feature == \"gpu\")", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Pool == 2", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Pool == 3", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Pool == \"2\"", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Name == {\"other\" \"nodea\"}", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Name == {\"a\", \"b\"}", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Name != {\"a\" \"b\"}", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Feature == {\"tape\" \"ROAD\"}", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Pool == {-1, 2.0}", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Pool == {}", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = Blob == 1 || Cpus == {4}", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = Pool < 3", Recs::BOTH, Via::BOOL, Expect::EVAL_ERROR, 0, 0, "'<' cannot take a set and a integer"},
    {"X = Pool", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "the value is a set"},
    {"X = Pool", Recs::BOTH, Via::INT, Expect::EVAL_ERROR, 0, 0, "the value is a set"},
    {"X = !Pool", Recs::BOTH, Via::BOOL, Expect::EVAL_ERROR, 0, 0, "a set has no truth value"},
    {"X = -{1}", Recs::NONE, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "unary '-' cannot take a set"},
    // && and || leave the right side alone once the left side decides
    {"X = 0 && Missing", Recs::BOTH, Via::BOOL, Expect::INT, 0, 0, nullptr},
    {"X = 1 || Missing / 0", Recs::BOTH, Via::BOOL, Expect::INT, 1, 0, nullptr},
    {"X = 1 && Missing", Recs::BOTH, Via::BOOL, Expect::EVAL_ERROR, 0, 0, "\"Missing\" is not defined"},
    // type mismatches
    {"X = Arch + 1", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "'+' cannot take a string and a integer"},
    {"X = Arch == 1", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "'==' cannot take a string"},
    {"X = -Name", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "unary '-' cannot take a string"},
    {"X = !Name", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "no truth value"},
    {"X = Name && 1", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "no truth value"},
    {"X = 5.5 % 2", Recs::NONE, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "takes integers only"},
    {"X = Name", Recs::BOTH, Via::INT, Expect::EVAL_ERROR, 0, 0, "not a number"},
    {"X = Name", Recs::BOTH, Via::BOOL, Expect::EVAL_ERROR, 0, 0, "no truth value"},
    // division by zero and overflow
    {"X = 1 / 0", Recs::NONE, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "division by zero at column 7"},
    {"X = 5 % (Cpus - 4)", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "division by zero"},
    {"X = LoadAvg / 0.0", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "division by zero"},
    {"X = Min / -1", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "integer overflow in '/'"},
    {"X = Min % -1", Recs::BOTH, Via::ELEMENT, Expect::INT, 0, 0, nullptr},
    {"X = -Min", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "integer overflow in unary '-'"},
    {"X = Min - 1", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "integer overflow in '-'"},
    {"X = Big * Big", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "integer overflow in '*'"},
    {"X = 9223372036854775807 + 1", Recs::NONE, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "integer overflow in '+'"},
    {"X = Huge * 10", Recs::BOTH, Via::ELEMENT, Expect::EVAL_ERROR, 0, 0, "float overflow"},
    // conversions of the helpers
    {"X = 7 / 2.0", Recs::NONE, Via::INT, Expect::INT, 3, 0, nullptr},
    {"X = -7.9", Recs::NONE, Via::INT, Expect::INT, -7, 0, nullptr},
    {"X = 2147483647", Recs::NONE, Via::INT, Expect::INT, 2147483647, 0, nullptr},
    {"X = 2147483647 + 1", Recs::NONE, Via::INT, Expect::EVAL_ERROR, 0, 0, "outside the range of a 32-bit integer"},
    {"X = 3e9", Recs::NONE, Via::INT, Expect::EVAL_ERROR, 0, 0, "outside the range of a 32-bit integer"},
    {"X = 3", Recs::NONE, Via::FLOAT, Expect::FLOAT, 0, 3.0, nullptr},
    {"X = Huge", Recs::BOTH, Via::FLOAT, Expect::EVAL_ERROR, 0, 0, "outside the range of a float"},
    // malformed texts: the column where the fault is seen
    {"", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 1, 0, "a name is expected"},
    {"   ", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 4, 0, "a name is expected"},
    {"X", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 2, 0, "'=' is expected"},
    {"X == 1", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 3, 0, "'=' is expected"},
    {"= 1", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 1, 0, "a name is expected"},
    {"X =", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 4, 0, "an operand is expected"},
    {"X = (1 + 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 11, 0, "')' is expected"},
    {"X = ((1)", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 9, 0, "')' is expected"},
    {"X = 1 + 2)", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 10, 0, "')' has no matching '('"},
    {"X = ()", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 6, 0, "an operand is expected"},
    {"X = 1 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 7, 0, "unexpected text after the expression"},
    {"X = 1 = 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 7, 0, "unexpected text after the expression"},
    {"X = 1 +", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 8, 0, "an operand is expected"},
    {"X = 1 * / 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 9, 0, "an operand is expected"},
    {"X = 1 & 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 7, 0, "'&' is not an operator"},
    {"X = 1 | 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 7, 0, "'|' is not an operator"},
    {"X = 1 # 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 7, 0, "invalid character '#'"},
    {"X = \"open", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 5, 0, "unterminated string"},
    {"X = 12abc", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 5, 0, "malformed number"},
    {"X = 1.2.3", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 5, 0, "malformed number"},
    {"X = 9223372036854775808", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 5, 0, "integer constant out of range"},
    {"X = 1e999", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 5, 0, "float constant out of range"},
    {"X = {1 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 5, 0, "'{' has no matching '}'"},
    {"X = {Name}", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 6, 0, "a set holds only strings and numbers"},
    {"X = {{1}}", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 6, 0, "a set holds only strings and numbers"},
    {"X = {-\"a\"}", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 7, 0, "a set holds only strings and numbers"},
    {"X = }", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 5, 0, "'}' has no matching '{'"},
    {"X = 1 }", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 7, 0, "unexpected text after the expression"},
    {"X = 1, 2", Recs::NONE, Via::ELEMENT, Expect::PARSE_ERROR, 6, 0, "unexpected text after the expression"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// A text nesting n parentheses around 1 (or n unary minus signs when
// minus is set).
std::string nested(int n, bool minus) {
    std::string text = "X = ";
    if (minus) return text + std::string(n, '-') + "1";
    return text + std::string(n, '(') + "1" + std::string(n, ')');
}

class ExprTable : public ::testing::TestWithParam<Case> {
protected:
    ExprTable() {
        first.set_float("LoadAvg", 2.0)
            .set_int("Cpus", 4)
            .set_string("Arch", "x86_64")
            .set_int("Shared", 1)
            .set_int("Big", int64_t(1) << 40)
            .set_int("Min", INT64_MIN)
            .set_float("Huge", 1e308)
            .set_record("Blob");
        second.set_int("Shared", 2)
            .set_int("Memory", 1024)
            .set_string("Name", "NodeA")
            .set_string("Arch", "ppc64")
            .set_strings("Feature", {"road", "GPU"})
            .set_ints("Pool", {1, 2});
    }

    Vector<Context*> records(Recs recs) {
        Vector<Context*> v;
        switch (recs) {
        case Recs::BOTH: v.insert(&first); v.insert(&second); break;
        case Recs::SECOND_FIRST: v.insert(&second); v.insert(&first); break;
        case Recs::SECOND: v.insert(&second); break;
        case Recs::NONE: break;
        }
        return v;
    }

    VarRecord first;
    VarRecord second;
};

TEST_P(ExprTable, ScansAndEvaluates) {
    const Case& c = GetParam();
    LogCapture log(D_ALWAYS | D_EXPR);
    EXPR* expr = scan(c.text);
    if (c.expect == Expect::PARSE_ERROR) {
        ASSERT_EQ(expr, nullptr);
        const std::string line = "Cannot parse expression \"" + std::string(c.text) + "\": " + c.what;
        EXPECT_TRUE(log.contains(line)) << log.text();
        EXPECT_TRUE(log.contains("at column " + std::to_string(c.i) + "\n")) << log.text();
        return;
    }
    ASSERT_NE(expr, nullptr) << log.text();
    const std::string text = c.text;
    EXPECT_EQ(std::string(expr->name().chars()), text.substr(0, text.find_first_of(" =\t")));

    Vector<Context*> recs = records(c.recs);
    // Twice over the same parsed form: a first evaluation must leave
    // nothing behind that changes the second.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        log.clear();
        bool ok = false;
        int64_t got_i = 0;
        double got_f = 0;
        std::string got_s;
        switch (c.via) {
        case Via::ELEMENT: {
            Element* e = expr->eval(recs);
            ok = e != nullptr;
            if (e) {
                long long ll = 0;
                if (c.expect == Expect::INT) {
                    EXPECT_TRUE(e->type() == QW_INTEGER || e->type() == QW_INT64);
                    // A value that fits 32 bits comes back as a plain integer.
                    EXPECT_EQ(e->type() == QW_INTEGER, c.i >= INT32_MIN && c.i <= INT32_MAX);
                    EXPECT_TRUE(e->to_int64(ll));
                    got_i = ll;
                } else if (c.expect == Expect::FLOAT) {
                    EXPECT_EQ(e->type(), QW_FLOAT);
                    EXPECT_TRUE(e->to_float(got_f));
                } else {
                    EXPECT_EQ(e->type(), QW_STRING);
                    string s;
                    got_s = e->to_string(s).chars();
                }
                e->deallocate();
            }
            break;
        }
        case Via::INT: {
            int32_t v = -12345;
            ok = evaluate_int(expr, v, recs) == 1;
            if (!ok) {
                EXPECT_EQ(v, -12345) << "result touched by a failure";
            }
            got_i = v;
            break;
        }
        case Via::FLOAT: {
            float v = -1.0f;
            double d = -1.0;
            ok = evaluate_float(expr, v, recs) == 1;
            if (!ok) {
                EXPECT_EQ(v, -1.0f) << "result touched by a failure";
            }
            // The double form agrees wherever the value fits a float.
            if (ok) {
                EXPECT_EQ(evaluate_float(expr, d, recs), 1);
                EXPECT_EQ(static_cast<float>(d), v);
            }
            got_f = v;
            break;
        }
        case Via::BOOL: {
            int v = 7;
            const int rc = evaluate_bool(expr, v, recs);
            ok = rc == 1;
            if (!ok) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(v, 7) << "result touched by a failure";
            }
            got_i = v;
            break;
        }
        }
        if (c.expect == Expect::EVAL_ERROR) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(log.contains(c.what)) << log.text();
            EXPECT_TRUE(log.contains(std::string("Expression \"") + c.text + "\" cannot be evaluated"))
                << log.text();
            continue;
        }
        ASSERT_TRUE(ok) << log.text();
        EXPECT_EQ(log.text(), "");
        switch (c.expect) {
        case Expect::INT: EXPECT_EQ(got_i, c.i); break;
        case Expect::FLOAT: EXPECT_DOUBLE_EQ(got_f, c.f); break;
        case Expect::STRING: EXPECT_EQ(got_s, c.what); break;
        default: break;
        }
    }
    free_expr(expr);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExprTable, ::testing::ValuesIn(kCases));

// Nesting is bounded so that hostile or runaway texts cannot exhaust the
// stack; the bound itself is accepted.
TEST(ExprDepth, NestingBeyondTheBoundIsRefused) {
    LogCapture log(D_ALWAYS);
    for (bool minus : {false, true}) {
        EXPR* ok = scan(nested(QW_MAX_EXPR_DEPTH, minus).c_str());
        ASSERT_NE(ok, nullptr) << log.text();
        int32_t v = 0;
        EXPECT_EQ(evaluate_int(ok, v, nullptr), 1);
        EXPECT_EQ(v, minus && QW_MAX_EXPR_DEPTH % 2 ? -1 : 1);
        free_expr(ok);

        log.clear();
        EXPECT_EQ(scan(nested(QW_MAX_EXPR_DEPTH + 1, minus).c_str()), nullptr);
        EXPECT_TRUE(log.contains("nested deeper than 64 levels at column " +
                                 std::to_string(4 + QW_MAX_EXPR_DEPTH + 1)))
            << log.text();
        EXPECT_EQ(scan(nested(100000, minus).c_str()), nullptr);
    }
}

// A long flat chain needs no nesting, and the evaluation holds many values
// and names at once without trouble.
TEST(ExprDepth, LongChainsEvaluate) {
    VarRecord r;
    r.set_int("One", 1).set_string("S", "s");
    std::string sum = "X = 0";
    std::string right = "X = ";
    std::string strings = "X = 1";
    for (int i = 0; i < 1000; ++i) {
        sum += " + One";
        strings += " && S == \"S\"";
    }
    // Right-nested, so that every level keeps a value waiting.
    for (int i = 0; i < 40; ++i) right += "One + (";
    right += "0" + std::string(40, ')');
    int32_t v = 0;
    EXPR* e = scan(sum.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(evaluate_int(e, v, &r), 1);
    EXPECT_EQ(v, 1000);
    free_expr(e);
    EXPR* deep = scan(right.c_str());
    ASSERT_NE(deep, nullptr);
    EXPECT_EQ(evaluate_int(deep, v, &r), 1);
    EXPECT_EQ(v, 40);
    free_expr(deep);
    EXPR* s = scan(strings.c_str());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(evaluate_int(s, v, &r), 1);
    EXPECT_EQ(v, 1);
    free_expr(s);
}

// The machine priority follows the adjusted load through repeated
// evaluations of one parsed expression: 2.0 then 2.5 gives -2.0 then -2.5;
// each evaluation fetches the name once.
TEST(ExprReuse, MachinePriorityFollowsTheLoad) {
    EXPR* e = scan("MACHPRIO = 0 - (LoadAvg)");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(std::string(e->name().chars()), "MACHPRIO");
    VarRecord machine;
    float prio = 0;
    machine.set_float("LoadAvg", 2.0);
    ASSERT_EQ(evaluate_float(e, prio, &machine), 1);
    EXPECT_FLOAT_EQ(prio, -2.0f);
    machine.set_float("LoadAvg", 2.5);
    ASSERT_EQ(evaluate_float(e, prio, nullptr, &machine), 1);
    EXPECT_FLOAT_EQ(prio, -2.5f);
    EXPECT_EQ(machine.fetches, 2);
    free_expr(e);
}

// An expression alone (a job command file's requirements, say) is parsed
// without a log line, and a fault is told in the expression's own columns.
TEST(ExprValue, ParsesAnExpressionAloneAndTellsItsOwnColumn) {
    struct Row {
        const char* text;
        const char* why;  // empty: parses
    };
    const Row rows[] = {
        {"(Memory >= 64) && (Arch == \"x86_64\")", ""},
        {"(Memory >= )", "an operand is expected at column 12"},
        {"(Arch == \"x86_64\"", "')' is expected at column 18"},
        {"", "an operand is expected at column 1"},
        {"Memory 3", "unexpected text after the expression at column 8"},
    };
    LogCapture log(D_ALWAYS | D_EXPR);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        std::string why = "stale";
        EXPR* e = scan_value(r.text, why);
        EXPECT_EQ(why, r.why);
        EXPECT_EQ(e != nullptr, *r.why == 0);
        if (e) {
            VarRecord machine;
            machine.set_int("Memory", 128).set_string("Arch", "x86_64");
            int truth = 0;
            EXPECT_EQ(evaluate_bool(e, truth, &machine), 1);
            EXPECT_EQ(truth, 1);
        }
        free_expr(e);
    }
    EXPECT_EQ(log.text(), "");
}

// Unusable arguments fail instead of crashing.
TEST(ExprReuse, MissingExpressionOrTextFails) {
    LogCapture log(D_ALWAYS | D_EXPR);
    int32_t i = 5;
    int b = 5;
    Vector<Context*> none;
    EXPECT_EQ(evaluate_int(nullptr, i, nullptr), 0);
    EXPECT_EQ(evaluate_bool(nullptr, b, none), -1);
    EXPECT_EQ(i, 5);
    EXPECT_EQ(b, 5);
    EXPECT_EQ(scan(nullptr), nullptr);
    EXPECT_TRUE(log.contains("a name is expected at column 1")) << log.text();
    free_expr(nullptr);
}

}  // namespace
