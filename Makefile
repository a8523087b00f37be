# Thin wrapper: the README's two commands.
BUILD ?= build
ASAN_BUILD ?= build-asan
DEB_BUILD ?= build-deb

.PHONY: setup configure build run test test-asan bench deb clean

setup:
	./scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	ninja -C $(BUILD)

# One cycle with the loopback demo configuration, printing every document instead of sending it.
# Builds the agent alone: the tests and benchmarks are not needed for it.
run: configure
	ninja -C $(BUILD) tamro-agent
	TAMRO_AGENT_TOKEN=demo-token $(BUILD)/tamro-agent -config packaging/config.demo.yml -test

test: build
	./scripts/run-tests $(BUILD)

test-asan: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAMRO_SANITIZE=ON -DTAMRO_BUILD_BENCH=OFF >/dev/null
	ninja -C $(ASAN_BUILD)
	./scripts/run-tests $(ASAN_BUILD)

bench: build
	$(BUILD)/tamro_bench

# The Debian package, from a build of the agent alone with Debian's hardening flags:
# $(DEB_BUILD)/tamro-agent_<version>_<arch>.deb.
deb: setup
	export DEB_BUILD_MAINT_OPTIONS=hardening=+all; \
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="$$(dpkg-buildflags --get CXXFLAGS) $$(dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$(dpkg-buildflags --get LDFLAGS)" \
	  -DTAMRO_BUILD_TESTS=OFF -DTAMRO_BUILD_BENCH=OFF >/dev/null
	ninja -C $(DEB_BUILD) $(NINJAFLAGS) tamro-agent tamro_deb_changelog tamro_deb_manpage
	cd $(DEB_BUILD) && cpack -G DEB
	ls -l $(DEB_BUILD)/*.deb

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(DEB_BUILD)
