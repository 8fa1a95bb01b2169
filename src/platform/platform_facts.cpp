#include "platform/platform_facts.h"

#include "platform/session.h"

namespace quorax::platform {

PlatformFacts readPlatformFacts(DesktopPlatform& os)
{
    PlatformFacts f = readSystemFacts();
    f.session = sessionType();
    f.backend = desktopBackendName();
    f.shell = os.shell.interpreter();
    f.monitors = os.screen.monitors();
    return f;
}

} // namespace quorax::platform
