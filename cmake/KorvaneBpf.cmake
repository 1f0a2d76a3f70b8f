# The BPF latency programs: compiled with clang -target bpf against a vmlinux.h dumped from the
# build machine's kernel BTF (CO-RE relocates them on the kernel that loads them), made into
# skeleton headers with bpftool, loaded with libbpf. Found automatically; without clang's BPF
# target, bpftool, libbpf or the kernel's BTF the host drivers build without them (their loaders
# then say "built without BPF support").
option(KORVANE_BPF "Build the BPF latency programs when clang's BPF target, bpftool and libbpf are there" ON)
set(KORVANE_HAVE_BPF OFF)
if(KORVANE_BPF)
  find_program(KORVANE_BPF_CLANG NAMES clang clang-14 clang-15 clang-16)
  find_program(KORVANE_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(LIBBPF QUIET IMPORTED_TARGET libbpf)
  endif()
  set(korvane_btf /sys/kernel/btf/vmlinux)
  set(korvane_bpf_missing)
  if(NOT KORVANE_BPF_CLANG)
    list(APPEND korvane_bpf_missing "clang")
  else()
    # clang has the BPF target when it compiles an empty unit for it.
    file(WRITE ${CMAKE_BINARY_DIR}/bpf-probe.c "int korvane_probe;\n")
    execute_process(COMMAND ${KORVANE_BPF_CLANG} -target bpf -c ${CMAKE_BINARY_DIR}/bpf-probe.c
                            -o ${CMAKE_BINARY_DIR}/bpf-probe.o
                    RESULT_VARIABLE korvane_bpf_probe OUTPUT_QUIET ERROR_QUIET)
    if(NOT korvane_bpf_probe EQUAL 0)
      list(APPEND korvane_bpf_missing "clang's BPF target")
    endif()
  endif()
  if(NOT KORVANE_BPFTOOL)
    list(APPEND korvane_bpf_missing "bpftool")
  endif()
  if(NOT LIBBPF_FOUND)
    list(APPEND korvane_bpf_missing "libbpf-dev")
  endif()
  if(NOT EXISTS ${korvane_btf})
    list(APPEND korvane_bpf_missing "the kernel's BTF (${korvane_btf})")
  endif()
  if(korvane_bpf_missing)
    list(JOIN korvane_bpf_missing ", " korvane_bpf_missing_text)
    message(STATUS "BPF latency programs: not built (missing ${korvane_bpf_missing_text})")
  else()
    set(KORVANE_HAVE_BPF ON)
    message(STATUS "BPF latency programs: built (${KORVANE_BPF_CLANG}, ${KORVANE_BPFTOOL}, libbpf ${LIBBPF_VERSION})")
  endif()
endif()

# Adds the programs to a target that compiles the loader (platform/linux/bpf/loader.cpp).
function(korvane_bpf_target target)
  if(KORVANE_HAVE_BPF)
    add_dependencies(${target} korvane_bpf_skeletons)
    target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/bpf)
    target_compile_definitions(${target} PRIVATE KORVANE_HAVE_BPF=1)
    target_link_libraries(${target} PRIVATE PkgConfig::LIBBPF)
  endif()
endfunction()

if(KORVANE_HAVE_BPF)
  set(bpf_out ${CMAKE_BINARY_DIR}/bpf)
  set(bpf_src ${CMAKE_SOURCE_DIR}/platform/linux/bpf)
  file(MAKE_DIRECTORY ${bpf_out})
  add_custom_command(OUTPUT ${bpf_out}/vmlinux.h
                     COMMAND ${KORVANE_BPFTOOL} btf dump file ${korvane_btf} format c > ${bpf_out}/vmlinux.h
                     COMMENT "Dumping the kernel's BTF as vmlinux.h" VERBATIM)
  set(skeletons)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(bpf_arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(bpf_arch arm64)
  else()
    set(bpf_arch ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  foreach(program block_latency runqueue_latency)
    add_custom_command(OUTPUT ${bpf_out}/${program}.bpf.o
                       COMMAND ${KORVANE_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${bpf_arch}
                               -Wall -Wno-missing-declarations -Werror
                               -I${bpf_out} -I${bpf_src} ${LIBBPF_CFLAGS}
                               -c ${bpf_src}/${program}.bpf.c -o ${bpf_out}/${program}.bpf.o
                       DEPENDS ${bpf_src}/${program}.bpf.c ${bpf_src}/histogram.bpf.h ${bpf_src}/latency.h
                               ${bpf_out}/vmlinux.h
                       COMMENT "Compiling the BPF program ${program}" VERBATIM)
    add_custom_command(OUTPUT ${bpf_out}/${program}.skel.h
                       COMMAND ${KORVANE_BPFTOOL} gen skeleton ${bpf_out}/${program}.bpf.o name ${program}
                               > ${bpf_out}/${program}.skel.h
                       DEPENDS ${bpf_out}/${program}.bpf.o
                       COMMENT "Making the skeleton of ${program}" VERBATIM)
    list(APPEND skeletons ${bpf_out}/${program}.skel.h)
  endforeach()
  add_custom_target(korvane_bpf_skeletons DEPENDS ${skeletons})
endif()
