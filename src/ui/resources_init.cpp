#include <QtCore/qglobal.h>

// The pictures are compiled into the static UI library; a static library's resources must be
// registered by name, or the linker leaves them out.
static void registerResources()
{
    Q_INIT_RESOURCE(resources);
#ifdef QUORAX_RASTER_ICONS
    Q_INIT_RESOURCE(raster_icons);
#endif
}

namespace quorax {

void initResources()
{
    static const bool done = (registerResources(), true);
    (void)done;
}

} // namespace quorax
