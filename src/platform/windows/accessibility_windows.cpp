#include "platform/accessibility.h"

namespace quorax::platform {
namespace {

constexpr const char* kUnavailable = "Bedienelemente (UI-Baum) auf Windows noch nicht verfügbar";

// UI Automation is not wired up yet: every request says so.
class UnavailableAccessibility final : public Accessibility
{
public:
    Result<AccessibleTree> windowTree(const WindowTarget&, const TreeLimits&, DoneSignal*) override
    {
        return Error(kUnavailable);
    }
    Result<AccessibleTree> desktopTree(const TreeLimits&, DoneSignal*) override
    {
        return Error(kUnavailable);
    }
    ElementOutcome act(const AccessibleElement&, const ElementRef&, ElementAction,
                       const std::string&) override
    {
        return {ElementOutcome::Status::Failed, kUnavailable};
    }
};

} // namespace

std::unique_ptr<Accessibility> newAccessibility()
{
    return std::make_unique<UnavailableAccessibility>();
}

} // namespace quorax::platform
