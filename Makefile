# make run    install what is missing, build the server and the device
#             simulator only, start a local MariaDB under data/ (unless
#             VANTREL_DB_HOST points at a database) and run the server
# make test   install what is missing, build everything (tests, fuzz targets,
#             benchmarks), run every test against a throw-away MariaDB
# make build  build everything only
# make deb    the Debian package vantrel_<version>_<arch>.deb (see README, Deployment)
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all build build-run run test deps deb configure bench bench-schema bench-ingest bench-http bench-https bench-cluster bench-dashboard bench-heavy-reads bench-alarm-history bench-series clean

all: build

deps:
	@scripts/install-deps.sh

configure:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

# What running needs and nothing more: the server and the simulator.
build-run: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target vantrel-server vantrel-sim

# run.sh takes the folder's run lock before anything else, the build included:
# a second `make run` in the same folder refuses without touching the first.
run:
	scripts/run.sh $(BUILD) $(MAKE) --no-print-directory build-run BUILD="$(BUILD)" JOBS="$(JOBS)" CMAKE_FLAGS="$(CMAKE_FLAGS)"

# The tests are switched on explicitly: a tree configured without them
# would otherwise run stale test binaries.
test:
	@scripts/install-deps.sh --test
	$(MAKE) build CMAKE_FLAGS="-DVANTREL_BUILD_TESTS=ON $(CMAKE_FLAGS)"
	scripts/test.sh $(BUILD)

# Query plans and rates of the sensor_data indexes at 10k, 100k and 1M rows.
bench-schema:
	@scripts/install-deps.sh
	bench/schema_plans.sh

# Ingestion throughput against the protocol's floor, and the memory of 10,000
# idle devices (ports 10001/10002 must be free).
bench-ingest: build
	bench/ingest $(BUILD)

# HTTP API rate against the bare database (wrk, a private network namespace when root).
bench-http: build
	@scripts/install-deps.sh --bench
	bench/http $(BUILD)

# HTTPS against plain HTTP on the same server: rates, p99s, CPU per request,
# keep-alive and a connection per request (a private network namespace when root).
bench-https: build
	@scripts/install-deps.sh --bench
	bench/https $(BUILD)

# The server on a three-node Galera cluster against one MariaDB: rates,
# failover time, two instances side by side (root, for the namespaces).
# The dashboard in Chromium over a week of 10-second readings: draw time and
# bytes per refresh (a private network namespace when root).
bench-dashboard: build
	@scripts/install-deps.sh --test
	bench/dashboard $(BUILD)

# The start-up judgement of 100 sensors x 30 days of stored 10-second readings,
# with the device round trips while it runs (ports 10001/10002 must be free).
bench-alarm-history: build
	bench/alarm-history $(BUILD)

bench-cluster: build
	@scripts/install-deps.sh --bench
	bench/cluster $(BUILD)

# Hostile clients: query decoding, the registry lock, never-read large
# answers and idle HTTP connections (a private network namespace when root).
bench-hostile: build
	bench/hostile $(BUILD)

# Ten devices alone and beside year-long series and million-row /api/data
# readers over 10M rows: rates, p99s, refusals, the longest statement.
bench-heavy-reads: build
	bench/heavy-reads $(BUILD)

# The Debian package: a release build of the server alone in build-deb/, then
# vantrel_<version>_<arch>.deb (and its -dbgsym package) in this folder.
deb: deps
	@scripts/install-deps.sh --deb
	cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_BUILD_TESTS=OFF -DVANTREL_FUZZ=OFF \
	  "-DCMAKE_CXX_FLAGS=-D_FORTIFY_SOURCE=2" "-DCMAKE_EXE_LINKER_FLAGS=-Wl,-z,relro,-z,now"
	cmake --build build-deb -j $(JOBS) --target vantrel-server
	scripts/make-deb.sh build-deb .

# /api/series over 10 million rows: rollups against rows, 1 and 20 clients.
bench-series: build
	bench/series $(BUILD)

clean:
	rm -rf $(BUILD)

# Hardening checks (see README, Tests):
# make check-sanitizers  the tests again under ASan+UBSan (build-asan/) and TSan (build-tsan/)
# make check-thread-safety  a clang build (build-tsa/) whose thread-safety analysis
#                        fails on a guarded member used without its mutex
# make fuzz              every fuzz target for FUZZ_SECONDS seconds (default 600), JOBS at a time
# make test-faults       the fault tests alone (they also run in make test)
FUZZ_SECONDS ?= 600
.PHONY: check-sanitizers check-thread-safety fuzz test-faults

check-sanitizers:
	@scripts/install-deps.sh --test
	JOBS=$(JOBS) scripts/check-sanitizers.sh

check-thread-safety:
	@scripts/install-deps.sh --test
	JOBS=$(JOBS) scripts/check-thread-safety.sh

fuzz:
	@scripts/install-deps.sh --test
	$(MAKE) build
	VANTREL_FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --test-dir $(BUILD) -L fuzz -j $(JOBS) --output-on-failure

test-faults:
	@scripts/install-deps.sh --test
	$(MAKE) build
	CTEST_ARGS="-R fault_" scripts/test.sh $(BUILD)
