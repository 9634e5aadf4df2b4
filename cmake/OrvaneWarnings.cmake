add_library(orvane_warnings INTERFACE)
target_compile_options(orvane_warnings INTERFACE
    -Wall -Wextra -Wshadow -Wformat=2 -Wnon-virtual-dtor)
if(ORVANE_WERROR)
    target_compile_options(orvane_warnings INTERFACE -Werror)
endif()
