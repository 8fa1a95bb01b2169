#include "platform/linux/desktop_linux.h"

#include "core/log.h"
#include "core/text.h"
#include "platform/linux/pixel_format.h"
#include "platform/linux/screen_layout.h"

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

void XcbScreen::releaseBuffers()
{
    delete m_shm;
    m_shm = nullptr;
    std::vector<std::uint8_t>().swap(m_plain);
    std::vector<std::uint8_t>().swap(m_converted);
}

namespace {

// The pixel format of images of the root window: bits per pixel and row padding of its depth, the
// server's byte order, and the channel masks of its visual.
struct ImageFormat
{
    PixelLayout layout;
    int scanlinePad = 32;
};

ImageFormat rootImageFormat(xcb_connection_t* c, const xcb_screen_t* screen)
{
    ImageFormat f;
    f.layout.bitsPerPixel = 0;
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
        if (it.data->depth == screen->root_depth) {
            f.layout.bitsPerPixel = it.data->bits_per_pixel;
            f.scanlinePad = it.data->scanline_pad;
        }
    f.layout.msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
        for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) {
                f.layout.redMask = v.data->red_mask;
                f.layout.greenMask = v.data->green_mask;
                f.layout.blueMask = v.data->blue_mask;
            }
    return f;
}

bool shmAvailable(xcb_connection_t* c)
{
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
    return ext && ext->present;
}

} // namespace

std::vector<MonitorInfo> XcbScreen::monitors()
{
    std::shared_ptr<X11Connection> x = X11Connection::get();
    if (!x)
        return {};
    return readScreenLayout(*x).monitors;
}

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

    // The primary monitor's part of the root window.
    const ScreenLayout layout = readScreenLayout(*x);
    const int width = layout.width;
    const int height = layout.height;
    if (width <= 0 || height <= 0)
        return Error(strformat("xcb_get_geometry: w=%d h=%d", width, height));
    const ImageFormat format = rootImageFormat(c, x->screen());
    if (!pixelLayoutSupported(format.layout))
        return Error(strformat("xcb_get_image: Farbtiefe %d (%d Bit je Pixel) wird nicht unterstützt",
                               x->screen()->root_depth, format.layout.bitsPerPixel));
    const std::size_t stride = imageStride(width, format.layout.bitsPerPixel, format.scanlinePad);
    const std::size_t size = stride * static_cast<std::size_t>(height);
    const auto x0 = static_cast<std::int16_t>(layout.originX);
    const auto y0 = static_cast<std::int16_t>(layout.originY);
    const auto w16 = static_cast<std::uint16_t>(width);
    const auto h16 = static_cast<std::uint16_t>(height);

    // The image in the server's format; converted when that is not the frame's.
    const auto deliver = [&](const std::uint8_t* pixels) {
        if (isFrameLayout(format.layout)) {
            frame = ScreenFrame{width, height, stride, pixels};
            return;
        }
        m_converted.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        convertToFrame(pixels, stride, width, height, format.layout, m_converted.data());
        frame = ScreenFrame{width, height, static_cast<std::size_t>(width) * 4, m_converted.data()};
    };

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
            xcb_shm_get_image_reply_t* r =
                xcb_shm_get_image_reply(c,
                                        xcb_shm_get_image(c, x->root(), x0, y0, w16, h16, ~0u,
                                                          XCB_IMAGE_FORMAT_Z_PIXMAP, m_shm->seg, 0),
                                        &err);
            const bool ok = r != nullptr && err == nullptr;
            free(r);
            free(err);
            if (ok) {
                deliver(m_shm->addr);
                return {};
            }
            delete m_shm;
            m_shm = nullptr;
        }
    }

    xcb_generic_error_t* err = nullptr;
    xcb_get_image_reply_t* r = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, x->root(), x0, y0, w16, h16, ~0u), &err);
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
    deliver(m_plain.data());
    return {};
}

} // namespace quorax::platform
