#include "platform/linux/desktop_linux.h"

#include "core/log.h"
#include "core/text.h"

#include <xcb/shm.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace quorax::platform {

// A shared-memory segment the X server writes the screen into; kept from one shot to the next.
struct XcbScreen::Shm
{
    X11Connection* x = nullptr;
    xcb_shm_seg_t seg = 0;
    int id = -1;
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;

    ~Shm()
    {
        if (x && seg && !x->broken())
            xcb_shm_detach(x->conn(), seg);
        if (addr)
            shmdt(addr);
    }
};

XcbScreen::XcbScreen() = default;

XcbScreen::~XcbScreen()
{
    delete m_shm;
}

namespace {

// Bits per pixel the server uses for images of this depth.
int bitsPerPixel(xcb_connection_t* c, std::uint8_t depth)
{
    xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c));
    for (; it.rem; xcb_format_next(&it))
        if (it.data->depth == depth)
            return it.data->bits_per_pixel;
    return 0;
}

bool shmAvailable(xcb_connection_t* c)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    return ext && ext->present;
}

} // namespace

Error XcbScreen::capture(ScreenFrame& frame)
{
    Error connectError;
    std::shared_ptr<X11Connection> x = X11Connection::get(&connectError);
    if (!x)
        return connectError;
    if (x != m_x) {
        // A new connection: the old segment belonged to the old one.
        delete m_shm;
        m_shm = nullptr;
        m_x = x;
    }
    xcb_connection_t* c = x->conn();

    xcb_get_geometry_reply_t* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, x->root()), nullptr);
    const int width = geo ? geo->width : 0;
    const int height = geo ? geo->height : 0;
    free(geo);
    if (width == 0 || height == 0)
        return Error(strformat("xcb_get_geometry: w=%d h=%d", width, height));
    const std::uint8_t depth = x->screen()->root_depth;
    if (bitsPerPixel(c, depth) != 32)
        return Error(strformat("xcb_get_image: Farbtiefe %d wird nicht unterstützt", depth));
    const std::size_t size = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;

    if (shmAvailable(c)) {
        if (m_shm && m_shm->size < size) {
            delete m_shm;
            m_shm = nullptr;
        }
        if (!m_shm) {
            auto shm = std::make_unique<Shm>();
            shm->x = x.get();
            shm->id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
            if (shm->id >= 0) {
                void* addr = shmat(shm->id, nullptr, 0);
                if (addr != reinterpret_cast<void*>(-1)) {
                    shm->addr = static_cast<std::uint8_t*>(addr);
                    shm->size = size;
                    shm->seg = xcb_generate_id(c);
                    xcb_generic_error_t* err = xcb_request_check(
                        c, xcb_shm_attach_checked(c, shm->seg, static_cast<std::uint32_t>(shm->id), 0));
                    if (err) {
                        free(err);
                        shm->seg = 0;
                    }
                }
                // Marked for removal now: the segment goes away with the last detach, even after a crash.
                shmctl(shm->id, IPC_RMID, nullptr);
            }
            if (shm->seg) {
                m_shm = shm.release();
            } else {
                logf("[desktop] MIT-SHM nicht nutzbar, Bildschirmfoto über xcb_get_image");
            }
        }
        if (m_shm) {
            xcb_generic_error_t* err = nullptr;
            xcb_shm_get_image_reply_t* r = xcb_shm_get_image_reply(
                c,
                xcb_shm_get_image(c, x->root(), 0, 0, static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                  m_shm->seg, 0),
                &err);
            const bool ok = r != nullptr && err == nullptr;
            free(r);
            free(err);
            if (ok) {
                frame = ScreenFrame{width, height, static_cast<std::size_t>(width) * 4, m_shm->addr};
                return {};
            }
            delete m_shm;
            m_shm = nullptr;
        }
    }

    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* r = xcb_get_image_reply(c,
                                                   xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), 0,
                                                                 0, static_cast<std::uint16_t>(width),
                                                                 static_cast<std::uint16_t>(height), ~0u),
                                                   &err);
    free(err);
    if (!r)
        return Error("xcb_get_image fehlgeschlagen");
    const std::size_t got = static_cast<std::size_t>(xcb_get_image_data_length(r));
    if (got < size) {
        free(r);
        return Error("xcb_get_image fehlgeschlagen");
    }
    m_plain.assign(xcb_get_image_data(r), xcb_get_image_data(r) + size);
    free(r);
    frame = ScreenFrame{width, height, static_cast<std::size_t>(width) * 4, m_plain.data()};
    return {};
}

} // namespace quorax::platform
