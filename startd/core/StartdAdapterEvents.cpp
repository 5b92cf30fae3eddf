// The node's subscription to the cluster services' adapter events: the
// subscription thread, the two callbacks the service's dispatch runs, and
// the thread that turns adapter changes into an adapter-only
// reconfiguration at the next poll.
#include <cstdlib>

#include "core/Startd.h"
#include "steps/StartdMachine.h"
#include "orders/StartdMachineLink.h"
#include "log/Debug.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"

namespace {

const char* const kAdapterEventLock = "adapter event lock";
const char* const kNetworkInterface = "KVX.NetworkInterface";

}  // namespace

// Runs in a fixed order: build the adapter table, fill it, hand the machine a way to ask it,
// correct the links already read, and only then publish the pointer. With no cluster services none
// of this happens, so the published pointer is not set here and setup_hmn_subscription has nothing
// to subscribe for.
void Startd::startAdapterEvents() {
    // Without the cluster services the kernel's link notices keep the
    // adapters' states.
    if (!CSVK::get()) {
        startLinkMonitor();
        return;
    }
    dynamicMachineOwner_.reset(new QwDynamicMachine(myHostName().chars()));
    // A failed first read does not stop the start-up: the object is still published below, and
    // setup_hmn_subscription repeats the read while ready() is false.
    if (!dynamicMachineOwner_->refreshDynamicMachine())
        dprintfx(D_ALWAYS, "%s: the cluster services cannot tell this node's adapters yet; asked again at the next poll.\n",
                 myName());
    QwDynamicMachine* dm = dynamicMachineOwner_.get();
    StartdMachine* nm = node_machine(machine());
    if (nm) {
        // The lambda keeps the raw pointer, so the object held by dynamicMachineOwner_ must live
        // as long as the machine may call this source.
        nm->set_op_state_source([dm](const std::string& device) { return dm->opState(device); });
        // The adapters read their links before the table was there.
        bool changed = false;
        nm->forEachAdapterDevice([&](const std::string& device) {
            // A negative state means the table has no answer and the link stays as it was read.
            // For example, -1 is passed over, 0 reports the link down and 1 reports it up.
            const int state = dm->opState(device);
            if (state >= 0 && nm->linkChanged(device, state == 1)) changed = true;
        });
        // One update is requested after the whole pass, however many adapters changed.
        if (changed) requestUpdate();
    }
    // The release store comes after the table is filled, so a thread that loads the pointer with
    // acquire also sees the contents written before it.
    dynamicMachine_.store(dm, std::memory_order_release);
    set_dynamic_adapters();
}

// Meant to be called again and again: it returns at once when there is no table, the daemon is
// stopping, the service still cannot answer, or a subscription is already running.
void Startd::setup_hmn_subscription() {
    QwDynamicMachine* dm = dynamicMachine();
    if (!dm || shuttingDown()) return;
    // A service that could not be asked before is asked again.
    if (!dm->ready() && !dm->refreshDynamicMachine()) return;
    int32_t idle = 0;
    // Only the caller that turns 0 into 1 goes on to start a thread, so two polls close together
    // give one subscription. The flag stays 1 until do_hmn_subscription ends and stores 0.
    if (!hmnSubscriptionActive_.compare_exchange_strong(idle, 1)) return;
    const int rc = Thread::start(Thread::default_attrs, &Startd::hmn_subscription, this, 0, "Startd::hmn_subscription");
    if (rc < 0) {
        dprintfx(D_ALWAYS, "Can't start new thread to subscribe to hmn for dynamic adapter characteristics. rc = %d\n",
                 rc);
        exit(1);
    }
}

void Startd::hmn_subscription(void* self) { static_cast<Startd*>(self)->do_hmn_subscription(); }

// Each way through, whether the library is absent, the session fails, a registration fails or the
// dispatch ends, reaches the last line, which opens the way for another attempt.
void Startd::do_hmn_subscription() {
    dprintfx(D_ADAPTER, "%s: Thread to subscribe to hmn for dynamic adapter characteristics is active.\n", myName());
    CSVK* k = CSVK::get();
    void* session = nullptr;
    if (!k) {
        dprintfx(D_ALWAYS, "%s: unable to load CSVK object. Dynamic information not available\n", myName());
    } else if (!(session = k->startSession())) {
        dprintfx(D_ALWAYS, "%s: unable to start CSVK session. Dynamic information not available\n", myName());
    } else {
        int changed_id = 0, opstate_id = 0;
        const int r1 = k->registerForEvent(session, kNetworkInterface, "ConfigChanged",
                                           &Startd::hmn_callback_adapter_changed, this, &changed_id);
        const int r2 = k->registerForEvent(session, kNetworkInterface, "OpState!=OpState@P",
                                           &Startd::hmn_callback_opstate_changed, this, &opstate_id);
        // Events are dispatched only when both registrations returned 1; with just one of them the
        // session is closed again and the next subscription starts over.
        if (r1 == 1 && r2 == 1) {
            int rc = 1;
            // The loop body is empty because the work is done in the callbacks. Shutdown is looked
            // at between dispatches, so it is noticed only once dispatchEvent has returned.
            while (!shuttingDown() && (rc = k->dispatchEvent(session)) == 1) {
            }
            // Events may have been missed once the dispatch fails, so the table is read afresh and
            // a reconfiguration is marked instead of relying on later notices.
            if (!shuttingDown()) {
                dprintfx(D_ALWAYS, "%s: hmn_dispatch returned error = %d.\n", myName(), rc);
                dynamicMachine()->refreshDynamicMachine();
                set_reconfig_adapters();
            }
        }
        // The registrations and the session are gone before the active flag is cleared, so a new
        // subscription thread does not overlap with this one's session.
        k->unregisterForEvent(session, changed_id);
        k->unregisterForEvent(session, opstate_id);
        k->endSession(session);
    }
    // The next poll subscribes again.
    hmnSubscriptionActive_.store(0);
}

// Does no adapter work itself: it only makes sure that a process_adapter_events thread is on its
// way, so the dispatch is not held up by the refresh.
void Startd::hmn_callback_adapter_changed(void*, hmn_event_2_t* event, void* arg) {
    static const char* const who = "static void Startd::hmn_callback_adapter_changed(void*, hmn_event_2_t*, void*)";
    Startd* self = static_cast<Startd*>(arg);
    dprintfx(D_ALWAYS, "%s: HMN detected an adapter change on this OSI.\n", self->myName());
    write_lock(self->adapter_event_lock_, who, kAdapterEventLock);
    if (!event) {
        dprintfx(D_ALWAYS, "%s: NULL HMN event is ignored\n", self->myName());
    } else if (event->error_number != 0) {
        if (event->error_message)
            dprintfx(D_ADAPTER, "%s: HMN returned error %u, %s. Adapter list is not changed.\n", self->myName(),
                     event->error_number, event->error_message);
        else
            dprintfx(D_ADAPTER, "%s: HMN returned error %u, <No Message>. Adapter list is not changed.\n",
                     self->myName(), event->error_number);
    } else if (!self->adapterEventsPending_.exchange(1)) {
        // The exchange lets a burst share one thread. If three events arrive before that thread
        // clears the flag, the first sees 0 and starts it, and the other two see 1 and add
        // nothing.
        dprintfx(D_ALWAYS, "%s: Starting thread to handle HMN persistent attribute changes.\n", self->myName());
        const int rc = Thread::start(Thread::default_attrs, &Startd::process_adapter_events, self, 0,
                                     "Startd::process_adapter_events");
        if (rc < 0) {
            dprintfx(D_ALWAYS, "Can't start new thread to process persistent HMN data. rc = %d\n", rc);
            self->exit(1);
        }
    }
    // The event is released on the error and already-pending paths too, and last, because the
    // messages above still read its fields.
    if (event)
        if (CSVK* k = CSVK::get()) k->freeEvent(event);
    release_lock(self->adapter_event_lock_, who, kAdapterEventLock);
}

void Startd::process_adapter_events(void* arg) {
    Startd* self = static_cast<Startd*>(arg);
    dprintfx(D_ALWAYS,
             "%s: Processing persistent HMN adapter changes on this OSI. Requesting complete dynamic "
             "reconfiguration.\n",
             self->myName());
    // A change from here on starts a thread of its own.
    self->adapterEventsPending_.store(0);
    // The table is refreshed before the reconfiguration is marked, so whoever acts on the mark
    // finds the new adapters. The update request comes last for the same reason.
    if (QwDynamicMachine* dm = self->dynamicMachine()) dm->refreshDynamicMachine();
    self->set_reconfig_adapters();
    if (!self->shuttingDown()) self->requestUpdate();
}

// Unlike a configuration change, a state change is applied right here, without a thread or a
// reconfiguration.
void Startd::hmn_callback_opstate_changed(void*, hmn_event_2_t* event, void* arg) {
    Startd* self = static_cast<Startd*>(arg);
    dprintfx(D_ADAPTER,
             "%s: HMN detected an OpState change on this OSI and sent event %p. Updating the Raw Adapter Table.\n",
             self->myName(), static_cast<void*>(event));
    if (!event) {
        dprintfx(D_ALWAYS, "%s: NULL HMN event is ignored\n", self->myName());
        return;
    }
    if (event->error_number != 0) {
        if (event->error_message)
            dprintfx(D_ADAPTER, "%s: HMN returned error %u, %s. Adapter status is not changed.\n", self->myName(),
                     event->error_number, event->error_message);
        else
            dprintfx(D_ADAPTER, "%s: HMN returned error %u, <No Message>. Adapter status is not changed.\n",
                     self->myName(), event->error_number);
    } else if (event->resource_handle && event->attr_count > 0 && event->attrs &&
               event->attrs[0].type == HMN_UINT32) {
        // The checks before this matter: a std::string cannot be built from a null handle, and u32
        // is read only when the attribute's type says it holds one.
        const std::string handle = event->resource_handle;
        const uint32_t state = event->attrs[0].value.u32;
        if (QwDynamicMachine* dm = self->dynamicMachine()) {
            dm->replaceOpState(state, handle);
            // The machine's adapters on the interface take the state, and
            // the central manager has it with the next poll.
            StartdMachine* nm = node_machine(self->machine());
            // linkChanged stands before the shutdown test, so the state is recorded even while
            // stopping; only the update request is held back.
            if (nm && nm->linkChanged(handle, state != 0) && !self->shuttingDown()) self->requestUpdate();
        }
    }
    if (CSVK* k = CSVK::get()) k->freeEvent(event);
}
