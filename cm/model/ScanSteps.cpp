#include "ScanSteps.h"

#include "cmStep.h"
#include "log/QwExcept.h"

int ScanSteps::update_step_list(cmStep* step, Vector<cmStep*>* list, ScanSteps* visitor) {
    if (!step || !list || !visitor) {
        _qwexcept_File = "ScanSteps";
        _qwexcept_Line = __LINE__;
        _qwexcept_Exit = 1;
        qwexcept("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step),
                 static_cast<void*>(list), static_cast<void*>(visitor));
        return 0;
    }
    if (!visitor->check_step(step)) return 0;
    step->get_ref("static int ScanSteps::update_step_list(cmStep*, Vector<cmStep*>*, ScanSteps*)");
    list->insert(step);
    return 1;
}
