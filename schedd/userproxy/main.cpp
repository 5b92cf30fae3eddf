// qwuserproxy: the scheduling daemon's helper that works under a user's
// identity (see QwUserProxy.h).
#include "QwUserProxy.h"

int main(int argc, char** argv) {
    QwUserProxy* proxy = new QwUserProxy();
    proxy->run(argc, argv);
}
