/*
 * Compiles a statement "name = expression" into a flat list of postfix steps and runs these steps
 * on a value stack, asking records for the values of names. ExprParser does the first part in one
 * pass, emitting steps while it descends through the binding levels and noting how high the stack
 * will grow. ExprEvaluator relies on these figures to size its storage and delivers an Outcome,
 * which eval() turns into an Element and the evaluate_ functions convert to the caller's type. A
 * parse fault gives a null expression with a message and column; an evaluation fault is logged
 * under D_EXPR and told by the return value.
 */
#include "expr/Expr.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include "log/Debug.h"
#include "record/Context.h"

namespace {

enum class Kind : uint8_t { INT, FLOAT, STRING, SET };

// One value on the evaluation stack.  A string points at a constant of the
// expression or at a string element held until the evaluation ends; a set
// at a set constant of the expression or at one the evaluation built from a
// list a record answered.
struct Value {
    // Tells which union member is valid, so both have to be written together. The pointers own
    // nothing.
    Kind kind;
    union {
        int64_t i;
        double f;
        const string* s;
        const ExprSet* set;
    };
};

}  // namespace

// The members of a set: numbers and strings (their texts live in texts,
// whose places never move).
struct ExprSet {
    std::vector<Value> items;
    std::deque<string> texts;

    void add_int(int64_t v) {
        Value x;
        x.kind = Kind::INT;
        x.i = v;
        items.push_back(x);
    }
    void add_float(double v) {
        Value x;
        x.kind = Kind::FLOAT;
        x.f = v;
        items.push_back(x);
    }
    // The text goes into the deque first, because the member points at the stored copy and a
    // deque's push_back leaves references to its elements valid. A copied ExprSet would still
    // point into the texts of its source, so sets are handed on by pointer.
    void add_string(const string& v) {
        texts.push_back(v);
        Value x;
        x.kind = Kind::STRING;
        x.s = &texts.back();
        items.push_back(x);
    }
};

namespace {

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::INT: return "integer";
    case Kind::FLOAT: return "float";
    case Kind::STRING: return "string";
    case Kind::SET: return "set";
    }
    return "value";
}

const char* operator_text(Operator op) {
    switch (op) {
    case QW_OP_ADD: return "+";
    case QW_OP_SUB: return "-";
    case QW_OP_MUL: return "*";
    case QW_OP_DIV: return "/";
    case QW_OP_MOD: return "%";
    case QW_OP_LT: return "<";
    case QW_OP_LE: return "<=";
    case QW_OP_GT: return ">";
    case QW_OP_GE: return ">=";
    case QW_OP_EQ: return "==";
    case QW_OP_NE: return "!=";
    case QW_OP_AND: return "&&";
    case QW_OP_OR: return "||";
    }
    return "?";
}

// Relies on the comparison operators having consecutive values in Operator, from QW_OP_LT to
// QW_OP_NE. An arithmetic operator placed between them would be taken for a comparison.
bool is_comparison(Operator op) { return op >= QW_OP_LT && op <= QW_OP_NE; }

template <class T>
int64_t compare_values(Operator op, T a, T b) {
    switch (op) {
    case QW_OP_LT: return a < b;
    case QW_OP_LE: return a <= b;
    case QW_OP_GT: return a > b;
    case QW_OP_GE: return a >= b;
    case QW_OP_EQ: return a == b;
    case QW_OP_NE: return a != b;
    default: return 0;
    }
}

// The value must be an INT or a FLOAT, as any other kind would have its pointer read as a double.
// Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double as_double(const Value& v) { return v.kind == Kind::INT ? static_cast<double>(v.i) : v.f; }

// Whether two members are equal: numbers by value, strings without regard
// to case; a number never equals a string.
bool same_member(const Value& a, const Value& b) {
    if (a.kind == Kind::STRING || b.kind == Kind::STRING)
        return a.kind == b.kind && stricmp(a.s->chars(), b.s->chars()) == 0;
    // Two integers are compared without going through double, where large neighbours could become
    // equal.
    if (a.kind == Kind::INT && b.kind == Kind::INT) return a.i == b.i;
    return as_double(a) == as_double(b);
}

// Whether a value (a single one or a set) has a member in common with a set.
bool meets(const Value& a, const ExprSet& b) {
    // Tries the pairs one by one, so the cost grows with the product of both sizes. An empty set
    // meets nothing, not even another empty set: {} == {} is 0 and {} != {} is 1.
    for (const Value& y : b.items) {
        if (a.kind != Kind::SET) {
            if (same_member(a, y)) return true;
            continue;
        }
        for (const Value& x : a.set->items)
            if (same_member(x, y)) return true;
    }
    return false;
}

// Logs why an evaluation of expr failed; formats only when D_EXPR is on.
void report(const EXPR* expr, int column, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void report(const EXPR* expr, int column, const char* fmt, ...) {
    if (!dprintf_flag_is_set(D_EXPR)) return;
    // Longer reasons are cut to 511 characters by vsnprintf.
    char why[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(why, sizeof why, fmt, args);
    va_end(args);
    const char* text = expr ? expr->text().chars() : "";
    // Columns count from 1, so 0 marks a fault of the whole value, such as a result out of range,
    // and no column is printed.
    if (column > 0)
        dprintfx(D_EXPR, "Expression \"%s\" cannot be evaluated: %s at column %d\n", text, why, column);
    else
        dprintfx(D_EXPR, "Expression \"%s\" cannot be evaluated: %s\n", text, why);
}

}  // namespace

// ---------------------------------------------------------------- parsing

class ExprParser {
public:
    // Keeps only the pointer to the text, which must therefore stay valid until parse() has
    // returned. The expression has its own copy.
    ExprParser(const char* text, EXPR* expr) : text_(text), length_(std::strlen(text)), expr_(expr) {}

    // Parses the whole statement into the expression; false after an error,
    // with column() and message() telling where and what.
    bool parse() {
        // The parser looks one token ahead: each routine finds its first token already in token_
        // and, on success, leaves there the first token after its own part.
        if (!next()) return false;
        if (token_.kind != Tok::NAME) return error_at(token_.start, "a name is expected");
        expr_->name_ = token_.text;
        if (!next()) return false;
        if (token_.kind != Tok::ASSIGN) return error_at(token_.start, "'=' is expected after the name");
        if (!next()) return false;
        if (!level(0)) return false;
        // level() stops at the first token it cannot use. "A = 1)" therefore leaves the
        // parenthesis here, and "A = 1 2" leaves the 2 for the next check.
        if (token_.kind == Tok::RPAREN) return error_at(token_.start, "')' has no matching '('");
        if (token_.kind != Tok::END) return error_at(token_.start, "unexpected text after the expression");
        expr_->max_stack_ = max_stack_;
        return true;
    }

    int column() const { return column_; }
    const char* message() const { return message_; }

    // A new expression parsed from text; null after a fault, message and
    // column then telling what and where.
    static EXPR* build(const char* text, std::string& message, int& column) {
        // On success the caller owns the expression. After a fault the half-filled one is deleted,
        // and the message is copied out because the parser's buffer ends with this call.
        EXPR* expr = new EXPR;
        expr->text_ = text;
        ExprParser parser(text, expr);
        if (parser.parse()) return expr;
        message = parser.message();
        column = parser.column();
        delete expr;
        return nullptr;
    }

private:
    enum class Tok { END, INT, FLOAT, STRING, NAME, LPAREN, RPAREN, LBRACE, RBRACE, COMMA, ASSIGN, OP, NOT };
    // Which of op, i, f and text counts depends on kind. next() does not clear the others, so they
    // may still hold values of earlier tokens.
    struct Token {
        Tok kind = Tok::END;
        Operator op = QW_OP_ADD;
        std::size_t start = 0;
        int64_t i = 0;
        double f = 0.0;
        string text;
    };

    // Binding levels of the binary operators, loosest first; unary operators
    // bind tighter than all of them.
    static constexpr int UNARY_LEVEL = 6;
    // A result of -1 matches no level in level(), so an operator missing from this table would end
    // the expression instead of being applied.
    static int level_of(Operator op) {
        switch (op) {
        case QW_OP_OR: return 0;
        case QW_OP_AND: return 1;
        case QW_OP_EQ:
        case QW_OP_NE: return 2;
        case QW_OP_LT:
        case QW_OP_LE:
        case QW_OP_GT:
        case QW_OP_GE: return 3;
        case QW_OP_ADD:
        case QW_OP_SUB: return 4;
        case QW_OP_MUL:
        case QW_OP_DIV:
        case QW_OP_MOD: return 5;
        }
        return -1;
    }

    // Turns the offset, counted from 0, into a column counted from 1. The result is false in all
    // cases, so that a caller can report and fail in one return statement.
    bool error_at(std::size_t position, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
        column_ = static_cast<int>(position) + 1;
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(message_, sizeof message_, fmt, args);
        va_end(args);
        return false;
    }

    static bool name_start(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // The dot belongs to names after their first character, so "A.B" is a single NAME token.
    // number() uses the same test to refuse "1.2.3" and "12ab".
    static bool name_char(char c) { return name_start(c) || digit(c) || c == '.'; }

    // Past the end this gives '\0', which is neither a digit nor a name character. Callers can
    // look ahead without checking the length, and their loops end there.
    char at(std::size_t i) const { return i < length_ ? text_[i] : '\0'; }

    // Reads the next token into token_; false after a lexical error.
    bool next() {
        std::size_t p = pos_;
        while (p < length_ && std::strchr(" \t\n\r\f\v", text_[p])) ++p;
        // Set before any return, so that an error at the end of the text has a place too: "A ="
        // reports the missing operand at column 4.
        token_.start = p;
        if (p >= length_) {
            pos_ = p;
            token_.kind = Tok::END;
            return true;
        }
        const char c = text_[p];
        if (name_start(c)) {
            std::size_t end = p + 1;
            while (end < length_ && name_char(text_[end])) ++end;
            token_.kind = Tok::NAME;
            token_.text = string(text_ + p, static_cast<int>(end - p));
            pos_ = end;
            return true;
        }
        // A dot starts a number only if a digit follows: ".5" is 0.5, while a lone "." reaches the
        // switch and is refused as an invalid character.
        if (digit(c) || (c == '.' && digit(at(p + 1)))) return number(p);
        if (c == '"') return quoted(p);
        std::size_t width = 1;
        switch (c) {
        case '(': token_.kind = Tok::LPAREN; break;
        case ')': token_.kind = Tok::RPAREN; break;
        case '{': token_.kind = Tok::LBRACE; break;
        case '}': token_.kind = Tok::RBRACE; break;
        case ',': token_.kind = Tok::COMMA; break;
        case '+': set_op(QW_OP_ADD); break;
        // A sign is never part of a number token. "A-1" gives NAME, operator and INT, and a
        // leading minus is applied by unary() or set_constant().
        case '-': set_op(QW_OP_SUB); break;
        case '*': set_op(QW_OP_MUL); break;
        case '/': set_op(QW_OP_DIV); break;
        case '%': set_op(QW_OP_MOD); break;
        case '<':
            if (at(p + 1) == '=') { set_op(QW_OP_LE); width = 2; }
            else set_op(QW_OP_LT);
            break;
        case '>':
            if (at(p + 1) == '=') { set_op(QW_OP_GE); width = 2; }
            else set_op(QW_OP_GT);
            break;
        // A single '=' is accepted only by parse(), after the name. In "A = B = 1" the second one
        // ends the expression and is reported as unexpected text.
        case '=':
            if (at(p + 1) == '=') { set_op(QW_OP_EQ); width = 2; }
            else token_.kind = Tok::ASSIGN;
            break;
        case '!':
            if (at(p + 1) == '=') { set_op(QW_OP_NE); width = 2; }
            else token_.kind = Tok::NOT;
            break;
        case '&':
            if (at(p + 1) != '&') return error_at(p, "'&' is not an operator (use '&&')");
            set_op(QW_OP_AND);
            width = 2;
            break;
        case '|':
            if (at(p + 1) != '|') return error_at(p, "'|' is not an operator (use '||')");
            set_op(QW_OP_OR);
            width = 2;
            break;
        default:
            // The cast to unsigned char keeps bytes from 0x80 up from being negative where char is
            // signed, so they are shown as two hex digits.
            if (static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f)
                return error_at(p, "invalid character '%c'", c);
            return error_at(p, "invalid character 0x%02x", static_cast<unsigned char>(c));
        }
        pos_ = p + width;
        return true;
    }

    void set_op(Operator op) {
        token_.kind = Tok::OP;
        token_.op = op;
    }

    bool number(std::size_t p) {
        std::size_t end = p;
        bool is_float = false;
        while (digit(at(end))) ++end;
        if (at(end) == '.') {
            is_float = true;
            ++end;
            while (digit(at(end))) ++end;
        }
        // The exponent is taken only if it has a digit: "2e3" is the float 2000, while in "2e" or
        // "2e+" the end stays before the 'e' and the next check refuses the number.
        if (at(end) == 'e' || at(end) == 'E') {
            std::size_t exp = end + 1;
            if (at(exp) == '+' || at(exp) == '-') ++exp;
            if (digit(at(exp))) {
                is_float = true;
                end = exp;
                while (digit(at(end))) ++end;
            }
        }
        // Without this check "12ab" would split into the number 12 and the name ab.
        if (name_char(at(end))) return error_at(p, "malformed number");
        const char* first = text_ + p;
        const char* last = text_ + end;
        if (is_float) {
            double value = 0.0;
            auto [stop, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || stop != last || !std::isfinite(value))
                return error_at(p, "float constant out of range");
            token_.kind = Tok::FLOAT;
            token_.f = value;
        } else {
            // The token holds digits without a sign, so 9223372036854775807 is the greatest value
            // accepted and one more is out of range.
            int64_t value = 0;
            auto [stop, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || stop != last) return error_at(p, "integer constant out of range");
            token_.kind = Tok::INT;
            token_.i = value;
        }
        pos_ = end;
        return true;
    }

    // A string in double quotes; \" and \\ stand for a quote and a
    // backslash, any other backslash is kept as it is.
    bool quoted(std::size_t p) {
        string value;
        std::size_t i = p + 1;
        for (;;) {
            // The error points at the opening quote, not at the end of the text where the search
            // stopped.
            if (i >= length_) return error_at(p, "unterminated string");
            const char c = text_[i];
            if (c == '"') break;
            // At the end of the text at() gives '\0', so a final backslash is kept as a plain
            // character and the string is then reported as unterminated.
            if (c == '\\' && (at(i + 1) == '"' || at(i + 1) == '\\')) {
                value += text_[i + 1];
                i += 2;
                continue;
            }
            value += c;
            ++i;
        }
        token_.kind = Tok::STRING;
        token_.text = value;
        pos_ = i + 1;
        return true;
    }

    // Appends a step with neutral operands, which the caller fills in through steps_.back().
    // stack_effect must match what run() does with the step, since run() checks no bounds and
    // allocates from max_stack_; too small a figure would let it write past its stack.
    void emit(EXPR::Code code, std::size_t position, int stack_effect) {
        EXPR::Step step;
        step.code = code;
        step.op = QW_OP_ADD;
        step.index = 0;
        step.column = static_cast<int32_t>(position) + 1;
        step.i = 0;
        expr_->steps_.push_back(step);
        stack_ += stack_effect;
        if (stack_ > max_stack_) max_stack_ = stack_;
    }

    // Counts open parentheses and unary operators, the constructs that make the parser recurse
    // ever deeper. A chain such as 1 + 2 + 3 is handled by the loop in level() and adds no depth.
    // depth_ is lowered only on success, as a failure ends the whole parse.
    bool deeper(std::size_t position) {
        if (++depth_ > QW_MAX_EXPR_DEPTH)
            return error_at(position, "expression nested deeper than %d levels", QW_MAX_EXPR_DEPTH);
        return true;
    }

    // The binary operators of one binding level and tighter.
    bool level(int lv) {
        // Operands are parsed one level tighter than their operator, which makes equal operators
        // group to the left: 8 - 3 - 2 is (8 - 3) - 2 = 3. For 1 + 2 * 3 the steps are 1, 2, 3,
        // BINARY *, BINARY +, as the right side of + takes in the whole product first.
        if (lv == UNARY_LEVEL) return unary();
        if (!level(lv + 1)) return false;
        while (token_.kind == Tok::OP && level_of(token_.op) == lv) {
            // Saved because next() overwrites token_; the column of the step is to be that of the
            // operator.
            const Operator op = token_.op;
            const std::size_t position = token_.start;
            if (!next()) return false;
            if (op == QW_OP_AND || op == QW_OP_OR) {
                // The place to jump to is known only after the right side has been emitted, so the
                // step is remembered by its index and filled in later. "A = X && Y" gives 0 NAME
                // X, 1 AND_JUMP, 2 NAME Y, 3 TO_BOOL, and step 1 receives the index 4.
                const std::size_t jump = expr_->steps_.size();
                // The effect of -1 describes the path that goes on to the right side, which drops
                // the left value first. On the jump the left value stays as the result, so both
                // paths arrive with the same height.
                emit(op == QW_OP_AND ? EXPR::Code::AND_JUMP : EXPR::Code::OR_JUMP, position, -1);
                if (!level(lv + 1)) return false;
                emit(EXPR::Code::TO_BOOL, position, 0);
                expr_->steps_[jump].index = static_cast<int32_t>(expr_->steps_.size());
            } else {
                if (!level(lv + 1)) return false;
                emit(EXPR::Code::BINARY, position, -1);
                expr_->steps_.back().op = op;
            }
        }
        return true;
    }

    // Calls itself for the operand and emits afterwards, so the operator nearest the operand runs
    // first: !-A becomes NAME A, NEG, NOT. Since the operand is a primary and not a product, -A *
    // B means (-A) * B.
    bool unary() {
        EXPR::Code code;
        if (token_.kind == Tok::NOT) code = EXPR::Code::NOT;
        else if (token_.kind == Tok::OP && token_.op == QW_OP_SUB) code = EXPR::Code::NEG;
        else if (token_.kind == Tok::OP && token_.op == QW_OP_ADD) code = EXPR::Code::POS;
        else return primary();
        const std::size_t position = token_.start;
        if (!deeper(position) || !next() || !unary()) return false;
        --depth_;
        emit(code, position, 0);
        return true;
    }

    // Emits the step of one operand and reads on. The value has to be taken from token_ before
    // next() replaces it.
    bool primary() {
        const std::size_t position = token_.start;
        switch (token_.kind) {
        case Tok::INT:
            emit(EXPR::Code::INT, position, 1);
            expr_->steps_.back().i = token_.i;
            return next();
        case Tok::FLOAT:
            emit(EXPR::Code::FLOAT, position, 1);
            expr_->steps_.back().f = token_.f;
            return next();
        case Tok::STRING:
        case Tok::NAME:
            // Names and string constants share texts_; only the code of the step tells whether the
            // text is looked up in the records or used as it stands.
            emit(token_.kind == Tok::NAME ? EXPR::Code::NAME : EXPR::Code::STRING, position, 1);
            expr_->steps_.back().index = static_cast<int32_t>(expr_->texts_.size());
            expr_->texts_.push_back(token_.text);
            // run() sizes its slots for held string elements by this count, so each NAME step must
            // be counted.
            if (token_.kind == Tok::NAME) ++expr_->name_steps_;
            return next();
        case Tok::LPAREN:
            // Parentheses emit no step of their own; they only change the order in which the inner
            // steps are emitted.
            if (!deeper(position) || !next() || !level(0)) return false;
            if (token_.kind != Tok::RPAREN) return error_at(token_.start, "')' is expected");
            --depth_;
            return next();
        case Tok::LBRACE: return set_constant(position);
        case Tok::RBRACE: return error_at(position, "'}' has no matching '{'");
        // Reached at the end of the text and for tokens that cannot start an operand, as in "A = *
        // 2".
        default: return error_at(position, "an operand is expected");
        }
    }

    // A set: "{", constants (strings or numbers, a minus sign allowed before
    // a number) separated by blanks or commas, "}".
    bool set_constant(std::size_t position) {
        // Held by a unique_ptr so that the early returns below free a half-built set.
        auto set = std::make_unique<ExprSet>();
        if (!next()) return false;
        for (;;) {
            if (token_.kind == Tok::RBRACE) break;
            bool negative = false;
            // The minus belongs to the number after it, as there is no arithmetic inside a set: {1
            // -2} has the two members 1 and -2. A minus before anything but a number ends in the
            // error below.
            if (token_.kind == Tok::OP && token_.op == QW_OP_SUB) {
                negative = true;
                if (!next()) return false;
            }
            if (token_.kind == Tok::INT) {
                if (negative && token_.i == INT64_MIN) return error_at(token_.start, "integer constant out of range");
                set->add_int(negative ? -token_.i : token_.i);
            } else if (token_.kind == Tok::FLOAT) {
                set->add_float(negative ? -token_.f : token_.f);
            } else if (token_.kind == Tok::STRING && !negative) {
                set->add_string(token_.text);
            } else if (token_.kind == Tok::END) {
                return error_at(position, "'{' has no matching '}'");
            } else {
                return error_at(token_.start, "a set holds only strings and numbers");
            }
            if (!next()) return false;
            // One comma may follow a member, even the last: {1, 2,} is accepted. {,1} and {1,,2}
            // are refused, because the extra comma is then read as a member.
            if (token_.kind == Tok::COMMA && !next()) return false;
        }
        // A set takes one place on the stack, however many members it has. The step holds only its
        // index, while sets_ owns it.
        emit(EXPR::Code::SET, position, 1);
        expr_->steps_.back().index = static_cast<int32_t>(expr_->sets_.size());
        expr_->sets_.push_back(std::move(set));
        return next();
    }

    const char* text_;
    std::size_t length_;
    EXPR* expr_;
    // Offset just past token_ after a successful next(); an error leaves it where it was.
    std::size_t pos_ = 0;
    Token token_;
    int depth_ = 0;
    // Height the evaluation stack has after the steps emitted so far, with max_stack_ as its peak.
    // For 1 + 2 * 3 it goes 1, 2, 3, 2, 1, so the peak is 3.
    int stack_ = 0;
    int max_stack_ = 0;
    int column_ = 0;
    char message_[128] = "";
};

// Defined after ExprSet, because the expression owns its sets through unique_ptr, which can delete
// only a complete type.
EXPR::EXPR() = default;
EXPR::~EXPR() = default;

// A null text is parsed as an empty one and fails with "a name is expected" at column 1. The
// caller owns the result and releases it with free_expr().
EXPR* scan(const char* text) {
    const char* source = text ? text : "";
    std::string message;
    int column = 0;
    EXPR* expr = ExprParser::build(source, message, column);
    if (!expr)
        dprintfx(D_ALWAYS, "Cannot parse expression \"%s\": %s at column %d\n", source, message.c_str(), column);
    return expr;
}

EXPR* scan_value(const std::string& expression, std::string& why) {
    // The value is parsed as the right side of a statement; where the parser
    // stopped is told in the value's own columns.
    static const char kHead[] = "VALUE = ";
    // The terminating '\0' is not counted, which gives 8. For the value "1 +" the parser stops at
    // column 12 of the statement, told as 12 - 8 = 4. The blank at the end of the head also keeps
    // a value that starts with '=' from forming "==".
    const int head = static_cast<int>(sizeof kHead - 1);
    std::string message;
    int column = 0;
    // The joined string lives until the end of this statement, long enough for the parser. Columns
    // stored in the steps still count from the start of the head, not of the value.
    EXPR* expr = ExprParser::build((kHead + expression).c_str(), message, column);
    why = expr ? std::string() : message + " at column " + std::to_string(column > head ? column - head : 1);
    return expr;
}

void free_expr(EXPR* expr) { delete expr; }

// ------------------------------------------------------------- evaluation

class ExprEvaluator {
public:
    // The value of a whole evaluation.
    struct Outcome {
        // Never SET after a successful run(). The string is a copy of its own, so an Outcome stays
        // valid after the elements of the evaluation are gone.
        Kind kind = Kind::INT;
        int64_t i = 0;
        double f = 0.0;
        string s;
    };

    // Runs the steps of expr over the records; false after a failure, which
    // is logged.
    static bool run(const EXPR& expr, Context* const* contexts, int count, Outcome& out) {
        // Up to this many values and string elements need no heap allocation for the stack and the
        // slots.
        constexpr int LOCAL = 32;
        Value local_stack[LOCAL];
        Element* local_held[LOCAL];
        std::unique_ptr<Value[]> big_stack;
        std::unique_ptr<Element*[]> big_held;
        Value* stack = local_stack;
        Element** held = local_held;
        if (expr.max_stack_ > LOCAL) {
            big_stack.reset(new Value[expr.max_stack_]);
            stack = big_stack.get();
        }
        // Every NAME step runs at most once (jumps only go forward), so this
        // many slots hold every string element an evaluation keeps.
        if (expr.name_steps_ > LOCAL) {
            big_held.reset(new Element*[expr.name_steps_]);
            held = big_held.get();
        }
        // Must be declared after big_held: it is then destroyed first, while the slots it reads
        // still exist. Its destructor covers the failure returns as well as the normal end.
        Holder holder{held, 0, {}};

        // Number of values on the stack, the top being stack[sp - 1]. It is not checked against
        // the size, because the parser derived max_stack_ from the same steps.
        int sp = 0;
        const std::size_t end = expr.steps_.size();
        for (std::size_t pc = 0; pc < end; ++pc) {
            const EXPR::Step& step = expr.steps_[pc];
            switch (step.code) {
            case EXPR::Code::INT:
                stack[sp].kind = Kind::INT;
                stack[sp++].i = step.i;
                break;
            case EXPR::Code::FLOAT:
                stack[sp].kind = Kind::FLOAT;
                stack[sp++].f = step.f;
                break;
            case EXPR::Code::STRING:
                stack[sp].kind = Kind::STRING;
                stack[sp++].s = &expr.texts_[step.index];
                break;
            case EXPR::Code::SET:
                stack[sp].kind = Kind::SET;
                stack[sp++].set = expr.sets_[step.index].get();
                break;
            case EXPR::Code::NAME:
                // The value is written to the free place above the top, which counts only once sp
                // is raised.
                if (!fetch(expr, step, contexts, count, stack[sp], holder)) return false;
                ++sp;
                break;
            case EXPR::Code::NEG:
            case EXPR::Code::POS:
            case EXPR::Code::NOT:
                if (!unary(expr, step, stack[sp - 1])) return false;
                break;
            case EXPR::Code::BINARY:
                // The left operand lies below the right one and is overwritten by the result, so
                // dropping the top leaves just that result.
                if (!binary(expr, step, stack[sp - 2], stack[sp - 1])) return false;
                --sp;
                break;
            case EXPR::Code::AND_JUMP:
            case EXPR::Code::OR_JUMP: {
                Value& left = stack[sp - 1];
                bool truth;
                if (!truth_of(expr, step, left, truth)) return false;
                // A false left side decides &&, a true one decides ||. The right side is then
                // skipped entirely, so a name in it that no record defines causes no failure.
                const bool decided = step.code == EXPR::Code::AND_JUMP ? !truth : truth;
                if (decided) {
                    // The result is 0 or 1 and not the left value itself: 5 || X gives 1.
                    left.kind = Kind::INT;
                    left.i = truth ? 1 : 0;
                    // One less than the target, since the loop adds 1 before the next step. In a
                    // || b || c the first jump lands on the second OR_JUMP, which finds the 1 and
                    // jumps on.
                    pc = static_cast<std::size_t>(step.index) - 1;
                } else {
                    --sp;
                }
                break;
            }
            // Reached only when the right side was evaluated. It brings that value to 0 or 1, so 1
            // && 7 gives 1, and fails for a string or a set.
            case EXPR::Code::TO_BOOL: {
                Value& right = stack[sp - 1];
                bool truth;
                if (!truth_of(expr, step, right, truth)) return false;
                right.kind = Kind::INT;
                right.i = truth ? 1 : 0;
                break;
            }
            }
        }
        const Value& result = stack[0];
        // A set can serve only as an operand of == and !=, so "A = {1 2}" parses but has no result
        // to hand out.
        if (result.kind == Kind::SET) {
            report(&expr, 0, "the value is a set, not a number or a string");
            return false;
        }
        // A string has to be copied here, while holder still keeps the element it may point into.
        out.kind = result.kind;
        if (result.kind == Kind::INT) out.i = result.i;
        else if (result.kind == Kind::FLOAT) out.f = result.f;
        else out.s = *result.s;
        return true;
    }

private:
    // The string elements an evaluation points into, and the sets it made
    // of the lists records answered; freed when it ends.
    struct Holder {
        Element** slots;
        // Slots from this index on are uninitialised, so the destructor must not go further.
        int count;
        std::vector<std::unique_ptr<ExprSet>> sets;
        ~Holder() {
            for (int i = 0; i < count; ++i) slots[i]->deallocate();
        }
    };

    // The members of an array element as a set; null for an array of
    // another kind.
    static std::unique_ptr<ExprSet> set_of(Element* element) {
        // All members are copied, so the element may be freed afterwards. An array without a
        // vector gives an empty set, which differs from null: null makes fetch() fail.
        auto* array = dynamic_cast<ArrayElement*>(element);
        if (!array) return nullptr;
        auto set = std::make_unique<ExprSet>();
        GenericVector* v = array->vector();
        if (!v) return set;
        // The declared element type selects the vector type and dynamic_cast confirms it. If the
        // two disagree, the array is treated like one of an unsupported kind.
        switch (array->element_type()) {
        case QW_INTEGER:
            if (auto* ints = dynamic_cast<Vector<int>*>(v)) {
                for (int k = 0; k < ints->size(); ++k) set->add_int((*ints)[k]);
                return set;
            }
            break;
        case QW_INT64:
            if (auto* longs = dynamic_cast<Vector<long long>*>(v)) {
                for (int k = 0; k < longs->size(); ++k) set->add_int((*longs)[k]);
                return set;
            }
            break;
        case QW_FLOAT:
            if (auto* reals = dynamic_cast<Vector<double>*>(v)) {
                for (int k = 0; k < reals->size(); ++k) set->add_float((*reals)[k]);
                return set;
            }
            break;
        case QW_STRING:
            if (auto* texts = dynamic_cast<Vector<string>*>(v)) {
                for (int k = 0; k < texts->size(); ++k) set->add_string((*texts)[k]);
                return set;
            }
            break;
        default: break;
        }
        return nullptr;
    }

    static bool fetch(const EXPR& expr, const EXPR::Step& step, Context* const* contexts, int count,
                      Value& out, Holder& holder) {
        const string& name = expr.texts_[step.index];
        // The first record that answers the name wins, so the order of contexts is the order of
        // precedence. Null records are skipped. The element received must be released on each path
        // below or handed to holder.
        Element* element = nullptr;
        for (int k = 0; k < count && !element; ++k)
            if (contexts[k]) element = contexts[k]->fetch(name.chars());
        if (!element) {
            report(&expr, step.column, "\"%s\" is not defined", name.chars());
            return false;
        }
        const QW_Type type = element->type();
        if (type == QW_ARRAY) {
            std::unique_ptr<ExprSet> set = set_of(element);
            element->deallocate();
            if (!set) {
                report(&expr, step.column, "\"%s\" is a list of values that are not numbers or strings", name.chars());
                return false;
            }
            out.kind = Kind::SET;
            // The pointer is taken before the move. It stays valid when holder.sets grows, as only
            // the unique_ptr objects move, not the set.
            out.set = set.get();
            holder.sets.push_back(std::move(set));
            return true;
        }
        if (type == QW_STRING) {
            StringElement* text = dynamic_cast<StringElement*>(element);
            // An element that calls itself a string but is no StringElement has no value() to
            // point at, so its text is put into a new StringElement that takes its place.
            if (!text) {
                string copy;
                element->to_string(copy);
                element->deallocate();
                text = new StringElement(copy);
            }
            // Kept until the evaluation ends, because out.s points into the element. Numbers are
            // copied, so their elements are freed at once.
            holder.slots[holder.count++] = text;
            out.kind = Kind::STRING;
            out.s = &text->value();
            return true;
        }
        long long whole;
        double real;
        // A QW_FLOAT value goes straight to to_float(), so 2.0 remains a float and 5 / 2.0 is 2.5.
        // Other types are tried as integers first.
        if (type != QW_FLOAT && element->to_int64(whole)) {
            out.kind = Kind::INT;
            out.i = whole;
        } else if (element->to_float(real)) {
            out.kind = Kind::FLOAT;
            out.f = real;
        } else {
            report(&expr, step.column, "\"%s\" has a value of type %s, which is not a number or a string",
                   name.chars(), element->type_name());
            // Released only after the report, which still asks the element for its type name.
            element->deallocate();
            return false;
        }
        element->deallocate();
        return true;
    }

    // The common rule for !, && and ||: a number is true unless it is zero, and strings and sets
    // are errors. truth is left unset on failure.
    static bool truth_of(const EXPR& expr, const EXPR::Step& step, const Value& v, bool& truth) {
        switch (v.kind) {
        case Kind::INT: truth = v.i != 0; return true;
        case Kind::FLOAT: truth = v.f != 0.0; return true;
        case Kind::STRING:
        case Kind::SET: break;
        }
        report(&expr, step.column, "a %s has no truth value", kind_name(v.kind));
        return false;
    }

    // Works in place on the top of the stack, so the height does not change.
    static bool unary(const EXPR& expr, const EXPR::Step& step, Value& v) {
        if (step.code == EXPR::Code::NOT) {
            bool truth;
            if (!truth_of(expr, step, v, truth)) return false;
            v.kind = Kind::INT;
            v.i = truth ? 0 : 1;
            return true;
        }
        const char* sign = step.code == EXPR::Code::NEG ? "-" : "+";
        if (v.kind == Kind::STRING || v.kind == Kind::SET) {
            report(&expr, step.column, "unary '%s' cannot take a %s", sign, kind_name(v.kind));
            return false;
        }
        // A plus sign has no effect beyond the check above that the operand is a number.
        if (step.code == EXPR::Code::POS) return true;
        if (v.kind == Kind::FLOAT) {
            v.f = -v.f;
            return true;
        }
        // The smallest 64-bit integer has no positive counterpart, and negating it would be
        // undefined. It can still arrive from a record or from arithmetic.
        if (v.i == INT64_MIN) {
            report(&expr, step.column, "integer overflow in unary '-'");
            return false;
        }
        v.i = -v.i;
        return true;
    }

    // a := a op b.
    static bool binary(const EXPR& expr, const EXPR::Step& step, Value& a, const Value& b) {
        // The order of the cases matters: sets are dealt with first, then strings, so that the
        // code after them may treat both sides as numbers and call as_double().
        const Operator op = step.op;
        if (a.kind == Kind::SET || b.kind == Kind::SET) {
            // == asks whether the two sides have a member in common (a
            // single value is a set of one), != whether they have none.
            if (op != QW_OP_EQ && op != QW_OP_NE) {
                report(&expr, step.column, "'%s' cannot take a %s and a %s", operator_text(op), kind_name(a.kind),
                       kind_name(b.kind));
                return false;
            }
            // meets() needs a set as its second argument, so the sides are swapped when only the
            // left one is a set.
            const bool common = b.kind == Kind::SET ? meets(a, *b.set) : meets(b, *a.set);
            a.kind = Kind::INT;
            // {1 2} == {2 3} gives 1 because both hold 2, and {1 2} != {2 3} gives 0.
            a.i = (op == QW_OP_EQ) == common ? 1 : 0;
            return true;
        }
        if (a.kind == Kind::STRING || b.kind == Kind::STRING) {
            // A string goes only with another string and only in a comparison; + does not join
            // strings, and "5" == 5 is an error rather than 0. Inside a set the same mixture
            // merely fails to match.
            if (a.kind != b.kind || !is_comparison(op)) {
                report(&expr, step.column, "'%s' cannot take a %s and a %s", operator_text(op),
                       kind_name(a.kind), kind_name(b.kind));
                return false;
            }
            // Case is ignored, so "abc" == "ABC" gives 1. The order is computed before a is
            // changed, since a.i and a.s share their storage.
            const int order = stricmp(a.s->chars(), b.s->chars());
            a.kind = Kind::INT;
            a.i = compare_values(op, order, 0);
            return true;
        }
        if (is_comparison(op)) {
            // a.kind is changed only afterwards, because as_double() needs the old kind to read
            // the right member.
            if (a.kind == Kind::INT && b.kind == Kind::INT) a.i = compare_values(op, a.i, b.i);
            else a.i = compare_values(op, as_double(a), as_double(b));
            a.kind = Kind::INT;
            return true;
        }
        // Two integers stay integers: 7 / 2 is 3, while 7 / 2.0 goes on below and is 3.5.
        if (a.kind == Kind::INT && b.kind == Kind::INT) return integer_arithmetic(expr, step, a, b.i);
        if (op == QW_OP_MOD) {
            report(&expr, step.column, "'%%' takes integers only");
            return false;
        }
        const double x = as_double(a);
        const double y = as_double(b);
        double r = 0.0;
        switch (op) {
        case QW_OP_ADD: r = x + y; break;
        case QW_OP_SUB: r = x - y; break;
        case QW_OP_MUL: r = x * y; break;
        case QW_OP_DIV:
            if (y == 0.0) {
                report(&expr, step.column, "division by zero");
                return false;
            }
            r = x / y;
            break;
        default: break;
        }
        // Catches infinity and NaN alike: 1e308 * 10 exceeds the range of a double and fails here,
        // before a is overwritten.
        if (!std::isfinite(r)) {
            report(&expr, step.column, "float overflow in '%s' (the result is not a finite number)",
                   operator_text(op));
            return false;
        }
        a.kind = Kind::FLOAT;
        a.f = r;
        return true;
    }

    static bool integer_arithmetic(const EXPR& expr, const EXPR::Step& step, Value& a, int64_t y) {
        const int64_t x = a.i;
        int64_t r = 0;
        bool overflow = false;
        switch (step.op) {
        // The builtins return true when the exact result does not fit into r, which avoids the
        // undefined behaviour of signed overflow.
        case QW_OP_ADD: overflow = __builtin_add_overflow(x, y, &r); break;
        case QW_OP_SUB: overflow = __builtin_sub_overflow(x, y, &r); break;
        case QW_OP_MUL: overflow = __builtin_mul_overflow(x, y, &r); break;
        case QW_OP_DIV:
        case QW_OP_MOD:
            if (y == 0) {
                report(&expr, step.column, "division by zero");
                return false;
            }
            // Handled apart because the smallest value divided by -1 is undefined in C++, for /
            // and for % alike.
            if (y == -1) {
                // x / -1 overflows only for the smallest value; x % -1 is 0.
                overflow = step.op == QW_OP_DIV && x == INT64_MIN;
                r = step.op == QW_OP_DIV && !overflow ? -x : 0;
            } else {
                // C++ truncates towards zero and the remainder takes the sign of x: -7 / 2 is -3
                // and -7 % 2 is -1.
                r = step.op == QW_OP_DIV ? x / y : x % y;
            }
            break;
        default: break;
        }
        if (overflow) {
            report(&expr, step.column, "integer overflow in '%s'", operator_text(step.op));
            return false;
        }
        a.i = r;
        return true;
    }

public:
    static bool over_vector(const EXPR* expr, Vector<Context*>& contexts, Outcome& out) {
        const Vector<Context*>& list = contexts;
        const int count = list.size();
        // With no records there is no first element to take the address of. The null pointer is
        // harmless with a count of 0: constants still evaluate, and a name that is reached fails
        // as not defined.
        return over(expr, count > 0 ? &list[0] : nullptr, count, out);
    }

    static bool over(const EXPR* expr, Context* const* contexts, int count, Outcome& out) {
        // Checked here for both forms of the record list, so a null expression is an ordinary
        // failure for the evaluate_ functions.
        if (!expr) {
            report(nullptr, 0, "there is no expression");
            return false;
        }
        return run(*expr, contexts, count, out);
    }
};

Element* EXPR::eval(Vector<Context*>& contexts) const {
    ExprEvaluator::Outcome out;
    if (!ExprEvaluator::over_vector(this, contexts, out)) return nullptr;
    switch (out.kind) {
    case Kind::INT:
        // The size of the value picks the element type: 2147483647 gives a 32-bit element,
        // 2147483648 a 64-bit one.
        if (out.i >= INT32_MIN && out.i <= INT32_MAX)
            return Element::allocate_int(static_cast<int32_t>(out.i));
        return Element::allocate_int64(out.i);
    case Kind::FLOAT: return Element::allocate_float(out.f);
    case Kind::STRING: return Element::allocate_string(out.s);
    case Kind::SET: break;
    }
    return nullptr;
}

namespace {

using Outcome = ExprEvaluator::Outcome;

// Returns 1 with result set, or 0 with result left as it was.
int to_int(const EXPR* expr, const Outcome& out, int32_t& result) {
    switch (out.kind) {
    case Kind::INT:
        if (out.i < INT32_MIN || out.i > INT32_MAX) {
            report(expr, 0, "the value %lld is outside the range of a 32-bit integer",
                   static_cast<long long>(out.i));
            return 0;
        }
        result = static_cast<int32_t>(out.i);
        return 1;
    case Kind::FLOAT:
        // Truncation towards zero, as a C assignment does, where the value
        // has an integer to go to.
        if (!(out.f > -2147483649.0 && out.f < 2147483648.0)) {
            // NaN ends up here too, since it fails both comparisons and the test is negated.
            report(expr, 0, "the value %g is outside the range of a 32-bit integer", out.f);
            return 0;
        }
        // The exclusive limits allow for the cut-off fraction: 2147483647.9 becomes 2147483647 and
        // -2147483648.9 becomes -2147483648.
        result = static_cast<int32_t>(out.f);
        return 1;
    case Kind::STRING:
    case Kind::SET: break;
    }
    report(expr, 0, "the value is the string \"%s\", not a number", out.s.chars());
    return 0;
}

int to_double(const EXPR* expr, const Outcome& out, double& result) {
    switch (out.kind) {
    // Integers beyond 2^53 may be rounded to a neighbouring double.
    case Kind::INT: result = static_cast<double>(out.i); return 1;
    case Kind::FLOAT: result = out.f; return 1;
    case Kind::STRING:
    case Kind::SET: break;
    }
    report(expr, 0, "the value is the string \"%s\", not a number", out.s.chars());
    return 0;
}

int to_float(const EXPR* expr, const Outcome& out, float& result) {
    double value;
    if (!to_double(expr, out, value)) return 0;
    // Tested before the cast, because converting a double outside the range of float is undefined.
    // 1e39 fails here.
    if (std::fabs(value) > FLT_MAX) {
        report(expr, 0, "the value %g is outside the range of a float", value);
        return 0;
    }
    result = static_cast<float>(value);
    return 1;
}

// The return value tells only whether there is a truth value; the truth itself is in result. A
// value of 0 thus returns 1 with result 0.
int to_bool(const EXPR* expr, const Outcome& out, int& result) {
    switch (out.kind) {
    case Kind::INT: result = out.i != 0; return 1;
    case Kind::FLOAT: result = out.f != 0.0; return 1;
    case Kind::STRING:
    case Kind::SET: break;
    }
    report(expr, 0, "the value is the string \"%s\", which has no truth value", out.s.chars());
    return -1;
}

}  // namespace

int evaluate_int(EXPR* expr, int32_t& result, Vector<Context*>& contexts) {
    Outcome out;
    return ExprEvaluator::over_vector(expr, contexts, out) ? to_int(expr, out, result) : 0;
}

// Null pointers are allowed for records that are not there. If several records define a name,
// first comes before second and second before third.
int evaluate_int(EXPR* expr, int32_t& result, Context* first, Context* second, Context* third) {
    Context* const list[3] = {first, second, third};
    Outcome out;
    return ExprEvaluator::over(expr, list, 3, out) ? to_int(expr, out, result) : 0;
}

int evaluate_float(EXPR* expr, double& result, Vector<Context*>& contexts) {
    Outcome out;
    return ExprEvaluator::over_vector(expr, contexts, out) ? to_double(expr, out, result) : 0;
}

int evaluate_float(EXPR* expr, double& result, Context* first, Context* second, Context* third) {
    Context* const list[3] = {first, second, third};
    Outcome out;
    return ExprEvaluator::over(expr, list, 3, out) ? to_double(expr, out, result) : 0;
}

// Evaluates in double and narrows only the final value, so intermediate results may exceed the
// range of a float.
int evaluate_float(EXPR* expr, float& result, Vector<Context*>& contexts) {
    Outcome out;
    return ExprEvaluator::over_vector(expr, contexts, out) ? to_float(expr, out, result) : 0;
}

int evaluate_float(EXPR* expr, float& result, Context* first, Context* second, Context* third) {
    Context* const list[3] = {first, second, third};
    Outcome out;
    return ExprEvaluator::over(expr, list, 3, out) ? to_float(expr, out, result) : 0;
}

// Failure is -1 here, not 0 as in the numeric functions. Since -1 counts as true in a condition,
// callers should compare the return value with 1 before they use result.
int evaluate_bool(EXPR* expr, int& result, Vector<Context*>& contexts) {
    Outcome out;
    return ExprEvaluator::over_vector(expr, contexts, out) ? to_bool(expr, out, result) : -1;
}

int evaluate_bool(EXPR* expr, int& result, Context* first, Context* second, Context* third) {
    Context* const list[3] = {first, second, third};
    Outcome out;
    return ExprEvaluator::over(expr, list, 3, out) ? to_bool(expr, out, result) : -1;
}
