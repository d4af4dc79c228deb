#include "fd_table.h"

namespace emuboard {

FdTable &fd_table() {
    static FdTable table; // atomics only: nothing to destroy
    return table;
}

} // namespace emuboard
