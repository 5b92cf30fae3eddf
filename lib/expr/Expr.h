// Expressions: statements of the form "NAME = expression", parsed once and
// evaluated many times over records.
//
//     EXPR* e = scan("MACHPRIO = 0 - (LoadAvg)");
//     float prio;
//     if (e && evaluate_float(e, prio, machine)) ...
//     free_expr(e);
//
// The language:
//   - operands: decimal integers (64-bit), floats (1.5, .5, 2e3), strings in
//     double quotes (\" and \\ escape a quote and a backslash), names
//     (letters, digits, '_' and '.', starting with a letter or '_'),
//     parenthesised expressions, and sets: strings and numbers in braces,
//     separated by blanks or commas ({"node1" "node2"}, {1, 2});
//   - operators, from the tightest binding: unary + - !; * / %; binary + -;
//     < <= > >=; == !=; &&; ||.  Binary operators group from the left.
//
// Names are looked up in the records of the evaluation in their order: the
// first record whose fetch(name) answers an element gives the value (null
// records are skipped).  A name no record answers is an error.
//
// Arithmetic follows C: integer operands give an integer result computed in
// 64 bits (division truncates towards zero); when one operand is a float the
// other is promoted and the result is a float; % takes integers only.
// A name whose record answers a list (a machine's features, its pools) is a
// set of its members.  A set compares with == and != only: == is true when
// the two sides have a member in common (a single value is a set of one, so
// (Machine == {"a" "b"}) asks whether Machine is a or b, and (Feature ==
// "gpu") whether gpu is among the features), != when they have none;
// members are equal as == says of them, and a number never equals a string.
// Comparisons, && and || give the integer 1 or 0; && and || evaluate their
// right operand only when the left one does not decide the result, so a
// name on the right that no record has is no error then.  An integer or a
// float is true when it is not 0.  Strings compare with each other only,
// without regard to case (machine names, architectures and the like), and
// take part in no arithmetic or truth test.
//
// Errors never crash: a malformed text makes scan answer null after one
// D_ALWAYS line naming the text and the column (counted from 1) where the
// fault was found; an evaluation that divides by zero, overflows 64 bits (or
// gives a float that is not finite), meets an unknown name or mixes types
// fails with a D_EXPR line that tells why, and the caller decides what to
// log for its own users.
//
// A parsed expression is immutable, so any number of threads may evaluate
// it at once.  Evaluation allocates nothing of its own besides the result
// (the element of eval(), a copy of a string value longer than 23
// characters): the values live on the evaluating thread's stack (a heap
// block only for expressions that hold more than 32 values or names at
// once, and for the set a name's list becomes), and each name costs one fetch, whose element is freed as soon as
// its value is read (a string element is kept until the evaluation ends).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/Element.h"
#include "stream/Vector.h"
#include "util/QwString.h"

class Context;
struct ExprSet;

// The binary operators of expressions.
enum Operator : int32_t {
    QW_OP_ADD = 1,
    QW_OP_SUB,
    QW_OP_MUL,
    QW_OP_DIV,
    QW_OP_MOD,
    QW_OP_LT,
    QW_OP_LE,
    QW_OP_GT,
    QW_OP_GE,
    QW_OP_EQ,
    QW_OP_NE,
    QW_OP_AND,
    QW_OP_OR,
};

// The deepest nesting of parentheses and unary operators that scan accepts.
constexpr int QW_MAX_EXPR_DEPTH = 64;

class EXPR {
public:
    EXPR(const EXPR&) = delete;
    EXPR& operator=(const EXPR&) = delete;

    // The name on the left of the equals sign.
    const string& name() const { return name_; }
    // The whole text that was parsed.
    const string& text() const { return text_; }

    // The value of the expression over the records: a new integer element
    // (a 64-bit one when the value does not fit in 32 bits), float element
    // or string element that the caller frees with deallocate(); null when
    // the evaluation fails.
    Element* eval(Vector<Context*>& contexts) const;

private:
    friend class ExprParser;
    friend class ExprEvaluator;
    friend void free_expr(EXPR* expr);

    // The steps of the evaluation, in the order they run (the parser writes
    // the operands of an operator before the operator).
    enum class Code : uint8_t { INT, FLOAT, STRING, SET, NAME, NEG, POS, NOT, BINARY, AND_JUMP, OR_JUMP, TO_BOOL };
    struct Step {
        Code code;
        Operator op;    // BINARY
        int32_t index;  // STRING and NAME: the text in texts_; SET: the set in sets_; jumps: where to go
        int32_t column; // where the operator or operand stands in the text
        union {
            int64_t i;
            double f;
        };
    };

    EXPR();
    ~EXPR();

    string text_;
    string name_;
    std::vector<Step> steps_;
    // String constants and names.
    std::vector<string> texts_;
    // Set constants.
    std::vector<std::unique_ptr<ExprSet>> sets_;
    // The most values the evaluation holds at once.
    int max_stack_ = 0;
    // The number of NAME steps.
    int name_steps_ = 0;
};

// Parses "NAME = expression".  Null (after a D_ALWAYS line) for a missing or
// malformed text.  Free the expression with free_expr.
EXPR* scan(const char* text);
// Parses an expression alone, as the value of a statement named VALUE, and
// logs nothing: null for a malformed text, why then saying what is wrong and
// at which column of the expression (counted from 1), for the caller to tell
// its user.
EXPR* scan_value(const std::string& expression, std::string& why);
// Frees an expression from scan or scan_value; null is allowed.
void free_expr(EXPR* expr);

// Evaluations into a C value.  The record overloads look names up in first,
// second, third (null ones skipped).  Failures (logged under D_EXPR) leave
// result untouched.
//
// Integer: 1 on success, 0 on failure.  A float value is truncated towards
// zero like a C assignment; a value outside the signed 32-bit range, or a
// string, fails.
int evaluate_int(EXPR* expr, int32_t& result, Vector<Context*>& contexts);
int evaluate_int(EXPR* expr, int32_t& result, Context* first, Context* second = nullptr,
                 Context* third = nullptr);
// Float: 1 on success, 0 on failure.  An integer value is converted; a
// string fails, and so does a value outside the range of a 32-bit float for
// the float overloads.
int evaluate_float(EXPR* expr, double& result, Vector<Context*>& contexts);
int evaluate_float(EXPR* expr, double& result, Context* first, Context* second = nullptr,
                   Context* third = nullptr);
int evaluate_float(EXPR* expr, float& result, Vector<Context*>& contexts);
int evaluate_float(EXPR* expr, float& result, Context* first, Context* second = nullptr,
                   Context* third = nullptr);
// Truth value: result becomes 1 or 0 and the answer is 1; the answer is -1
// when the expression cannot be evaluated or its value is a string.
int evaluate_bool(EXPR* expr, int& result, Vector<Context*>& contexts);
int evaluate_bool(EXPR* expr, int& result, Context* first, Context* second = nullptr,
                  Context* third = nullptr);
