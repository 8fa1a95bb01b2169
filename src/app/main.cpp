#include "app/application.h"
#include "platform/single_instance.h"
#include "update/update.h"

int main(int argc, char** argv)
{
    const int code = quorax::runApplication(argc, argv);
    // A new version installed by the update starts once this one has ended everything else, and
    // must find the single-instance claim free.
    quorax::platform::releaseFirstInstance();
    quorax::StartHandedOverUpdate();
    return code;
}
