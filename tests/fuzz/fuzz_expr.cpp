// The expression scanner (SYSPRIO, MACHPRIO, START and the other
// configured expressions) and the evaluation of what it accepts.
#include <string>

#include "FuzzSupport.h"
#include "expr/Expr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::quiet_log().clear();
    const std::string text(reinterpret_cast<const char*>(data), size);
    EXPR* e = scan(text.c_str());
    if (!e) return 0;
    int32_t value = 0;
    evaluate_int(e, value, nullptr);
    free_expr(e);
    return 0;
}
