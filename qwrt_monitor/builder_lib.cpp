// What the job builder asks of the common library: the job command file
// keywords the system's parser knows, and whether an expression parses.
// Kept apart from the X headers, whose macros clash with the library's.
#include <string>

#include "expr/Expr.h"
#include "submit/JobCommandFile.h"

bool builder_parser_knows(const std::string& keyword) {
    for (const JobCommandKeyword& k : job_command_keywords())
        if (keyword == k.name) return true;
    return false;
}

bool builder_expression_parses(const std::string& text) {
    std::string why;
    EXPR* e = scan_value(text, why);
    if (!e) return false;
    free_expr(e);
    return true;
}
