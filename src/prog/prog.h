#pragma once
// The embedded image: the one application image this build carries, generated
// from a HEX file by kavrin-imagegen when the program is built.
#include "bootloader/image/image.h"

namespace prog {

extern const int hw;              // model number: hardware id + 5000
extern const int rev;             // hardware revision
extern const int ver;             // firmware version
extern const char* const gitrev;  // short revision id of the tree the table was generated in
// The application HEX file the image was built from: its name and its
// SHA-256 (64 lower-case hex digits), for the records.
extern const char* const source_file;
extern const char* const source_sha256;

// The image as an ImageTable, configuration bytes at 0x300000 included.
const kavrin::ImageTable& prog();

}  // namespace prog
