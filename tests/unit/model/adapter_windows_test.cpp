// The windows steps hold on a network adapter: the real use, the use per
// virtual space a move books or frees by its requirement, the keep test of
// one usage, how many task instances a service question finds room for,
// and whether a preemption frees windows at all.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "config/Keywords.h"
#include "model/AdapterUsage.h"
#include "model/Node.h"
#include "util/VirtualSpaces.h"

namespace {

class AdapterWindows : public ::testing::Test {
protected:
    void SetUp() override {
        adapter_.init(string("sw0"));
        adapter_.network_type = string("switch");
        adapter_.windowCount(2);
        req_.name = string("switch");
        reqs_.push_back(req_);
        for (QwAdapterUsage& u : usages_) u.adapter_name = string("sw0");
    }

    // How many task instances a question for the requirement finds room
    // for at the time given.
    int served(QwAdapter::_can_service_when when) {
        adapter_.clearReqs();
        for (AdapterReq& r : reqs_) r.served = 0;
        return adapter_.canService(node_, reqs_, 1, when, nullptr);
    }

    QwAdapter adapter_;
    Node node_;
    AdapterReq req_;
    std::vector<AdapterReq> reqs_;
    QwAdapterUsage usages_[3];
};

TEST_F(AdapterWindows, RealUseCountsEachUsageOnceAndLimitsWhatAQuestionFinds) {
    EXPECT_EQ(served(QwAdapter::NOW), 2);
    adapter_.decreaseRealResources(&usages_[0]);
    adapter_.decreaseRealResources(&usages_[0]);  // held already: no second window
    EXPECT_EQ(adapter_.windowsInUse().getReal(), 1);
    EXPECT_EQ(served(QwAdapter::NOW), 1);
    adapter_.decreaseRealResources(&usages_[1]);
    EXPECT_EQ(served(QwAdapter::NOW), 0);
    // The capacity ignores what is in use.
    EXPECT_EQ(served(QwAdapter::CAPACITY), 2);
    // A requirement of two instances per task takes two windows a task.
    reqs_[0].instances = 2;
    EXPECT_EQ(served(QwAdapter::CAPACITY), 1);
    reqs_[0].instances = 1;

    adapter_.increaseRealResources(&usages_[1]);
    adapter_.increaseRealResources(&usages_[1]);  // gave it back already
    adapter_.increaseRealResources(&usages_[2]);  // never held one
    EXPECT_EQ(adapter_.windowsInUse().getReal(), 1);
    EXPECT_EQ(served(QwAdapter::NOW), 1);
    adapter_.increaseRealResources(&usages_[0]);
    EXPECT_EQ(adapter_.windowsInUse().getReal(), 0);
}

TEST_F(AdapterWindows, AMoveBooksAndFreesItsRequirementInTheSpacesAndTheKeepTestCountsIt) {
    adapter_.decreaseRealResources(&usages_[0]);
    adapter_.initializeVirtualResources(0);
    // A running step's usage given back in the plan frees its window there
    // and leaves the real use alone.
    adapter_.initializeRequirementsOnResources();
    adapter_.increaseRequirementsOnResources(&usages_[0]);
    adapter_.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(adapter_.windowsInUse().getVirtual(), 0);
    EXPECT_EQ(adapter_.windowsInUse().getReal(), 1);
    EXPECT_EQ(served(QwAdapter::NOW), 2);
    // Booked again, it holds the window in the plan too.
    adapter_.decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(adapter_.windowsInUse().getVirtual(), 1);

    // The keep test: one window free beside the plan's use, so a usage fits
    // until a collected need takes that window.
    adapter_.initializeRequirementsOnResources();
    EXPECT_TRUE(adapter_.test_schedule_with_requirements(&usages_[1]));
    adapter_.increaseRequirementsOnResources(&usages_[2]);
    EXPECT_FALSE(adapter_.test_schedule_with_requirements(&usages_[1]));
    // A starting step that needs less than its victims give back moves
    // nothing: the requirement below 0 counts as none.
    adapter_.decreaseRequirementsOnResources(&usages_[2]);
    adapter_.decreaseRequirementsOnResources(&usages_[0]);
    adapter_.increaseVirtualResourcesByRequirements();
    EXPECT_EQ(adapter_.windowsInUse().getVirtual(), 1);
    EXPECT_TRUE(adapter_.test_schedule_with_requirements(&usages_[1]));

    // An adapter without a window count serves without limit.
    QwAdapter plain;
    plain.init(string("en0"));
    plain.network_type = string("switch");
    plain.decreaseRealResources(&usages_[1]);
    plain.increaseRequirementsOnResources(&usages_[2]);
    EXPECT_TRUE(plain.test_schedule_with_requirements(&usages_[2]));
    for (AdapterReq& r : reqs_) r.served = 0;
    EXPECT_EQ(plain.canService(node_, reqs_, 1, QwAdapter::NOW, nullptr), INT_MAX);
}

TEST_F(AdapterWindows, APreemptionFreesWindowsUnlessTheClusterKeepsThem) {
    QwCluster cluster;
    QwCluster* saved = QwConfig::this_cluster;
    QwConfig::this_cluster = &cluster;
    const struct {
        int support;
        int frees;
    } cases[] = {{0, 1}, {2, 1}, {3, 0}};
    for (const auto& c : cases) {
        cluster.PmptSupType = c.support;
        EXPECT_EQ(adapter_.isAdptPmpt(), c.frees) << "PREEMPTION_SUPPORT " << c.support;
    }
    QwConfig::this_cluster = saved;
    // The preemption mark leaves the windows alone.
    adapter_.decreaseRealResources(&usages_[0]);
    adapter_.preemptUsage(&usages_[0], 1);
    EXPECT_EQ(usages_[0].preempted, 1);
    adapter_.preemptUsage(&usages_[0], 0);
    EXPECT_EQ(usages_[0].preempted, 0);
    EXPECT_EQ(adapter_.windowsInUse().getReal(), 1);
}

}  // namespace

namespace {

std::vector<int> ids_of(const SimpleVector<int>& v) {
    std::vector<int> out;
    for (int i = 0; i < v.size(); ++i) out.push_back(v[i]);
    return out;
}

QwSwitchAdapter* failed_adapter = nullptr;
int failures = 0;

}  // namespace

// Windows a starter could not unload leave the available list until they
// are reset; each failure reaches the process's hook, also for windows that
// were bad already; the reset gives each back once.
TEST(SwitchAdapterWindows, FailedWindowsAreBadUntilResetAndTheProcessIsTold) {
    QwSwitchAdapter a;
    SimpleVector<int> all(0, 5);
    for (int w : {1, 2, 3, 4}) all.insert(w);
    a.windowIds().setAvailableWidList(all);
    auto* const saved = QwSwitchAdapter::failureHook;
    QwSwitchAdapter::failureHook = [](QwSwitchAdapter* x) {
        failed_adapter = x;
        ++failures;
    };
    Vector<int> failed(0, 5);
    failed.insert(2);
    failed.insert(4);
    failed.insert(9);  // not an available window: marked bad all the same
    EXPECT_EQ(a.windowError(failed, string()), 3);
    EXPECT_EQ(a.windowError(failed, string("again")), 0) << "windows already bad are not counted twice";
    QwSwitchAdapter::failureHook = saved;
    EXPECT_EQ(failures, 2);
    EXPECT_EQ(failed_adapter, &a);

    SimpleVector<int> out(0, 5);
    a.windowIds().getAvailableWidList(out);
    EXPECT_EQ(ids_of(out), (std::vector<int>{1, 3}));
    a.windowIds().getBadWidList(out);
    EXPECT_EQ(ids_of(out), (std::vector<int>{2, 4, 9}));
    EXPECT_EQ(a.windowIds().badWindowCount(), 3);

    a.windowIds().resetBadWindows();
    a.windowIds().getAvailableWidList(out);
    EXPECT_EQ(ids_of(out), (std::vector<int>{1, 3, 2, 4, 9}));
    EXPECT_EQ(a.windowIds().badWindowCount(), 0);
    a.windowIds().resetBadWindows();
    a.windowIds().getAvailableWidList(out);
    EXPECT_EQ(out.size(), 5) << "a second reset gives nothing back twice";
}
