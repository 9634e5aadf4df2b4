# make run: builds the bundle and starts Orvane.   make test: installs what is missing, builds, runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifneq ($(CI),)
CMAKE_FLAGS += -DORVANE_WERROR=ON
endif

.PHONY: all setup configure build run test test-local clean bench

all: build

setup:
	@scripts/setup

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

configure: $(BUILD)/build.ninja

build: setup configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/Orvane.app/Contents/MacOS/Orvane

test: setup
ifeq ($(shell id -u),0)
	@JOBS=$(JOBS) scripts/test-as-user
else
	@$(MAKE) --no-print-directory test-local
endif

test-local: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS)

bench:
	cmake -S . -B $(BUILD) -G Ninja -DORVANE_BUILD_BENCH=ON
	cmake --build $(BUILD) -j $(JOBS)

clean:
	rm -rf $(BUILD)
