// The library of whisper.cpp's default (shared) build, in small: its programs start only where the
// system finds it.
extern "C" int fake_whisper_library()
{
    return 1;
}
