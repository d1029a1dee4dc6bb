/*
 * Makes Tk photo images and copies pixel buffers into them. A PhotoImage holds just the name of an
 * image that lives in the interpreter: construction creates it, put() fills it through
 * put_pixels(), and destruction or move assignment deletes it through release(). An empty name
 * marks an object that owns nothing, as after a move.
 */
#include "suite/tk/photo.h"

#include <tcl.h>
#include <tk.h>

#include <mutex>

namespace tess::tk {

PhotoImage::PhotoImage(Tk& tk, int width, int height) : tk_(&tk) {
  name_ = tk.call("image", "create", "photo", "-width", width, "-height", height).str();
}

// The delegated constructor has finished before put() runs, so if put() throws, the destructor
// still runs and deletes the new image.
PhotoImage::PhotoImage(Tk& tk, const Pixels& pixels) : PhotoImage(tk, pixels.width, pixels.height) {
  put(pixels);
}

PhotoImage::~PhotoImage() { release(); }

void PhotoImage::release() noexcept {
  // The pointer is only compared until it proves to be the current Tk, since an image object may
  // outlive its interpreter.
  if (!tk_ || name_.empty() || Tk::current() != tk_) return;
  try {
    tk_->call("image", "delete", name_);
  } catch (...) {
    // Already gone with its interpreter.
  }
  name_.clear();
}

PhotoImage::PhotoImage(PhotoImage&& other) noexcept
    : tk_(other.tk_), name_(std::move(other.name_)) {
  // A moved-from string need not be empty, and a leftover name would make both objects delete the
  // same image.
  other.name_.clear();
}

PhotoImage& PhotoImage::operator=(PhotoImage&& other) noexcept {
  if (this != &other) {
    release();  // not ~PhotoImage(): the members must stay alive for reuse
    tk_ = other.tk_;
    name_ = std::move(other.name_);
    other.name_.clear();
  }
  return *this;
}

int PhotoImage::width() const {
  return static_cast<int>(tk_->call("image", "width", name_).to_int());
}
int PhotoImage::height() const {
  return static_cast<int>(tk_->call("image", "height", name_).to_int());
}

void PhotoImage::blank() { tk_->call(name_, "blank"); }

void PhotoImage::put(const Pixels& p, int x, int y) { put_pixels(*tk_, name_, p, x, y); }

void put_pixels(Tk& tk, const std::string& image, const Pixels& p, int x, int y) {
  if (p.width <= 0 || p.height <= 0) return;
  // Tk reads through a bare pointer, so a short buffer must be caught here. The product is formed
  // in size_t, where large sizes do not overflow an int.
  if ((p.channels != 3 && p.channels != 4) || p.data.size() < static_cast<size_t>(p.width) *
                                                                  static_cast<size_t>(p.height) *
                                                                  static_cast<size_t>(p.channels))
    throw std::invalid_argument("pixel buffer does not match its size");
  tk.check_thread();
  Tcl_Interp* interp = tk.interp();
  Tk_PhotoHandle handle = Tk_FindPhoto(interp, image.c_str());
  if (!handle) throw TclError("image \"" + image + "\" does not exist");
  Tk_PhotoImageBlock block{};
  block.pixelPtr = const_cast<unsigned char*>(p.data.data());
  block.width = p.width;
  block.height = p.height;
  // Rows follow each other without padding: 15 RGB pixels take 45 bytes.
  block.pitch = p.width * p.channels;
  block.pixelSize = p.channels;
  block.offset[0] = 0;
  block.offset[1] = 1;
  block.offset[2] = 2;
  // An alpha offset equal to the red one tells Tk that there is no alpha.
  block.offset[3] = p.channels == 4 ? 3 : 0;
  if (Tk_PhotoPutBlock(interp, handle, &block, x, y, p.width, p.height, TK_PHOTO_COMPOSITE_SET) !=
      TCL_OK)
    throw TclError(Tcl_GetStringResult(interp));
}

void set_window_icon(const Widget& window, const std::filesystem::path& png) {
  std::error_code ec;
  if (png.empty() || !std::filesystem::exists(png, ec)) return;
  Tk& tk = window.tk();
  try {
    const std::string name = tk.call("image", "create", "photo", "-file", png).str();
    tk.call("wm", "iconphoto", window, name);  // copies the pixels
    tk.call("image", "delete", name);
  } catch (const std::exception&) {
    // An unusable icon leaves the default one; nothing else depends on it.
  }
}

}  // namespace tess::tk
