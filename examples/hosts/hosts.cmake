# The hosts in languages with no kit (docs/hosts.md), built as a user builds
# them and run beside quillarn-host by the kits test: Go with cgo natively and
# with syscall.NewLazyDLL for Windows, Rust with std only, Java with JNA
# (natively: no Java under Wine here). They land in bin/ as the kits' hosts do.
set(hosts_src ${PROJECT_SOURCE_DIR}/examples/hosts)
set(language_hosts "")

find_program(QUILLARN_GO go)
if(NOT QUILLARN_GO)
  quillarn_kit_missing("Go host" "go not found (golang-go)")
else()
  set(go_out ${bin}/quillarn-host-go${exe})
  set(go_env GOCACHE=${CMAKE_CURRENT_BINARY_DIR}/go-cache GOPATH=${CMAKE_CURRENT_BINARY_DIR}/go-path GOFLAGS= GO111MODULE=on)
  if(WIN32)
    list(APPEND go_env GOOS=windows GOARCH=amd64 CGO_ENABLED=0)
  else()
    # The run path relative to the host: Go splits CGO_LDFLAGS at spaces, quotes
    # or not, so a build folder whose path has one cannot be named there.
    list(APPEND go_env CGO_ENABLED=1 C_INCLUDE_PATH=${PROJECT_SOURCE_DIR}/include
         LIBRARY_PATH=$<TARGET_FILE_DIR:quillarn> CGO_LDFLAGS=-Wl,-rpath,$ORIGIN/../lib)
  endif()
  add_custom_command(OUTPUT ${go_out}
    COMMAND ${CMAKE_COMMAND} -E env ${go_env} ${QUILLARN_GO} build -o ${go_out} .
    WORKING_DIRECTORY ${hosts_src}/go
    DEPENDS ${hosts_src}/go/go.mod ${hosts_src}/go/host.go ${hosts_src}/go/library_cgo.go
            ${hosts_src}/go/library_windows.go quillarn
    COMMENT "Building the Go host" VERBATIM)
  add_custom_target(quillarn-host-go ALL DEPENDS ${go_out})
  list(APPEND language_hosts quillarn-host-go)
endif()

if(NOT WIN32)
  find_program(QUILLARN_RUSTC rustc)
  if(NOT QUILLARN_RUSTC)
    quillarn_kit_missing("Rust host" "rustc not found (rustup, or Debian's rustc)")
  else()
    set(rust_out ${bin}/quillarn-host-rust)
    add_custom_command(OUTPUT ${rust_out}
      # rustc would take make's jobserver, which it is not handed, and warn.
      COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS ${QUILLARN_RUSTC} -O --edition 2021 -o ${rust_out} ${hosts_src}/rust/host.rs
              -L $<TARGET_FILE_DIR:quillarn> -C link-arg=-Wl,-rpath,$<TARGET_FILE_DIR:quillarn>
      DEPENDS ${hosts_src}/rust/host.rs quillarn
      COMMENT "Building the Rust host" VERBATIM)
    add_custom_target(quillarn-host-rust ALL DEPENDS ${rust_out})
    list(APPEND language_hosts quillarn-host-rust)
  endif()

  find_program(QUILLARN_JAVAC javac)
  find_program(QUILLARN_JAVA java)
  find_file(QUILLARN_JNA jna.jar PATHS /usr/share/java NO_DEFAULT_PATH)
  if(NOT QUILLARN_JAVAC OR NOT QUILLARN_JAVA OR NOT QUILLARN_JNA)
    quillarn_kit_missing("Java host" "javac, java or jna.jar not found (openjdk-17-jdk-headless, libjna-java)")
  else()
    set(java_classes ${CMAKE_CURRENT_BINARY_DIR}/java-classes)
    add_custom_command(OUTPUT ${java_classes}/Host.class
      COMMAND ${QUILLARN_JAVAC} -Werror -d ${java_classes} -cp ${QUILLARN_JNA} ${hosts_src}/java/Host.java
      DEPENDS ${hosts_src}/java/Host.java
      COMMENT "Building the Java host" VERBATIM)
    add_custom_target(quillarn-host-java-classes ALL DEPENDS ${java_classes}/Host.class)
    quillarn_kit_launcher(quillarn-host-java "Java host through JNA with the in-tree library" ""
      "'${QUILLARN_JAVA}' -Djna.library.path='$<TARGET_FILE_DIR:quillarn>' -cp '${QUILLARN_JNA}:${java_classes}' Host")
    list(APPEND language_hosts quillarn-host-java)
  endif()
endif()
set(QUILLARN_LANGUAGE_HOSTS ${language_hosts} CACHE INTERNAL "The hosts in languages with no kit")
