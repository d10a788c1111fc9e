# On a Windows runner: the proof programs beside the released DLL, then the
# toolchains users build with, each against the unpacked release ZIP (never a
# rebuild of the DLL): a C host built with cl and link.exe against
# Quillarn_1_0.lib, dumpbin /exports and lib /list held against the .def, the
# C# kit's host for win-x64 (and "prefer 32-bit", which must fail with
# BadImageFormatException), the Python kit's tests on a 64-bit CPython, and the
# Fortran and Pascal hosts as they ship. One line per case; exit 1 on a fail.
#   pwsh tests/windows/runner.ps1 -Package DIR -Proofs DIR -Artifacts DIR
param(
  [Parameter(Mandatory)] [string] $Package,   # the unpacked Quillarn-V-win64.zip
  [Parameter(Mandatory)] [string] $Proofs,    # the windows_*.exe built by the mingw preset
  [Parameter(Mandatory)] [string] $Artifacts  # what is kept: every output and --check text
)
# Native programs' exit codes are checked case by case; a stray stderr line is no error.
$ErrorActionPreference = 'Continue'
$src = (Resolve-Path "$PSScriptRoot/../..").Path
$bin = Join-Path $Package 'bin'
New-Item -ItemType Directory -Force $Artifacts | Out-Null
# Absolute, for programs that change folder or run as another account.
$Package = (Resolve-Path $Package).Path
$Proofs = (Resolve-Path $Proofs).Path
$Artifacts = (Resolve-Path $Artifacts).Path
$script:failed = 0
function Case([string] $name, [bool] $ok, [string] $seen) {
  if ($ok) { "${name}: pass" } else { $script:failed++; "${name}: fail ($seen)" }
}
function Run([string] $exe, [string[]] $arguments, [string] $log) {
  $out = & $exe @arguments 2>&1 | Out-String
  $code = $LASTEXITCODE
  Set-Content -Path (Join-Path $Artifacts $log) -Value $out
  return @{ Code = $code; Out = $out }
}
$companion = Join-Path $bin 'quillarn-companion.exe'
$inspect = Join-Path $bin 'quillarn-inspect.exe'
function Start-Companion {
  $p = Start-Process -FilePath $companion -ArgumentList '--clients', '8', '--interval', '20' -PassThru -NoNewWindow `
    -RedirectStandardOutput (Join-Path $Artifacts "companion-$([guid]::NewGuid()).log")
  & $inspect --wait 10000 | Out-Null
  return $p
}
function Stop-Companion($p) { & $companion --stop | Out-Null; $p.WaitForExit(10000) | Out-Null }

# ---- Item 1: the proof programs, beside the shipped DLL and tools -----------
$env:QUILLARN_ARTIFACTS = $Artifacts
foreach ($exe in Get-ChildItem (Join-Path $Proofs 'windows_*.exe')) {
  Copy-Item $exe.FullName $bin -Force
  $r = Run (Join-Path $bin $exe.Name) @() "$($exe.BaseName).txt"
  $r.Out.TrimEnd()
  Case "$($exe.BaseName) exits 0" ($r.Code -eq 0) "exit $($r.Code)"
}

# ---- MSVC: cl and link.exe against Quillarn_1_0.lib --------------------------
$vs = & "${env:ProgramFiles(x86)}\Microsoft Visual Studio\Installer\vswhere.exe" -latest -products * `
  -requires Microsoft.VisualStudio.Component.VC.Tools.x86.x64 -property installationPath
cmd /c "call `"$vs\VC\Auxiliary\Build\vcvars64.bat`" >nul && set" | ForEach-Object {
  if ($_ -match '^([^=]+)=(.*)$') { Set-Item "env:$($Matches[1])" $Matches[2] }
}
$lib = Join-Path $Package 'lib\Quillarn_1_0.lib'
$def = Join-Path $Package 'lib\Quillarn_1_0.def'
$app = Join-Path $Artifacts 'msvc-app'
New-Item -ItemType Directory -Force $app | Out-Null
$cl = Run 'cl.exe' @('/nologo', '/O2', '/W4', '/GS-', "/I$Package\include", "/Fo$app\host.obj",
  "/Fe$app\host_msvc.exe", "$src\tests\msvc\host_msvc.c", '/link', '/entry:start', '/subsystem:console',
  $lib, 'kernel32.lib') 'msvc-build.txt'
Case 'cl and link.exe build the C host against Quillarn_1_0.lib' ($cl.Code -eq 0) $cl.Out
Copy-Item (Join-Path $bin 'Quillarn_1_0.dll') $app -Force
$r = Run "$app\host_msvc.exe" @() 'msvc-absent.txt'
Case 'MSVC host, no companion: exit 2, not found, T=0' ($r.Code -eq 2 -and $r.Out -match 'T=0, FZPO=4294901775') $r.Out
$c = Start-Companion
$r = Run "$app\host_msvc.exe" @() 'msvc-attach.txt'
Stop-Companion $c
Case 'MSVC host against the emulator: three groups, released' ($r.Code -eq 0 -and $r.Out -match '3 group\(s\) received, released') $r.Out

$wanted = (Get-Content $def | Where-Object { $_ -match '^\s+([A-Za-z_]+)' } | ForEach-Object { $Matches[1] } | Sort-Object) -join ','
$r = Run 'dumpbin.exe' @('/nologo', '/exports', (Join-Path $bin 'Quillarn_1_0.dll')) 'dumpbin-exports-dll.txt'
$dll = ($r.Out -split "`n" | Where-Object { $_ -match '^\s+\d+\s+[0-9A-F]+\s+[0-9A-F]{8}\s+(\S+)' } |
    ForEach-Object { $Matches[1] } | Sort-Object) -join ','
Case 'dumpbin /exports of the DLL: exactly the .def''s names' ($dll -eq $wanted) "dll $dll, def $wanted"
$r = Run 'dumpbin.exe' @('/nologo', '/exports', $lib) 'dumpbin-exports-lib.txt'
$implib = ($r.Out -split "`n" | Where-Object { $_ -match '^\s{2,}(\S+)\s*$' } | ForEach-Object { $Matches[1] } |
    Where-Object { $_ -notmatch '^(Exports|ordinal|name|Summary)$' -and $_ -notmatch '^__|^\.|Quillarn_1_0' } |
    Sort-Object -Unique) -join ','
Case 'dumpbin /exports of Quillarn_1_0.lib: exactly the .def''s names' ($implib -eq $wanted) "lib $implib, def $wanted"
$r = Run 'lib.exe' @('/nologo', '/list', $lib) 'lib-list.txt'
$members = @($r.Out -split "`n" | Where-Object { $_.Trim() -ne '' } | ForEach-Object { $_.Trim() } | Sort-Object -Unique)
Case 'lib /list: every member names Quillarn_1_0.dll' ($r.Code -eq 0 -and $members.Count -eq 1 -and $members[0] -eq 'Quillarn_1_0.dll') ($members -join ',')

# ---- .NET: the C# kit's host, win-x64, and "prefer 32-bit" -------------------
$kit = Join-Path $Package 'share\quillarn\csharp'
$r = Run 'dotnet' @('build', "$kit\example\QuillarnHost.csproj", '-c', 'Release', '-r', 'win-x64', '--no-self-contained',
  '-o', "$Artifacts\csharp-x64", '--nologo') 'csharp-build.txt'
Case 'dotnet builds the kit''s example project for win-x64' ($r.Code -eq 0) $r.Out
$c = Start-Companion
$r = Run "$Artifacts\csharp-x64\quillarn-host-csharp.exe" @('--groups', '3', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10') 'csharp-run.txt'
Stop-Companion $c
Case 'C# kit host (x64) against the emulator: exit 0, three groups' ($r.Code -eq 0 -and $r.Out -match '3 group\(s\) received') $r.Out
$proj = Join-Path $src 'tests\windows\csharp\KitHost.csproj'
$r = Run 'dotnet' @('build', $proj, '-c', 'Release', "-p:KitDir=$kit", '-o', "$Artifacts\csharp-32", '--nologo') 'csharp32-build.txt'
Copy-Item (Join-Path $bin 'Quillarn_1_0.dll') "$Artifacts\csharp-32" -Force
$r32 = Run "$Artifacts\csharp-32\quillarn-host-csharp.exe" @('1') 'csharp32-run.txt'
Case '"prefer 32-bit" C# host: BadImageFormatException' ($r.Code -eq 0 -and $r32.Code -ne 0 -and $r32.Out -match 'BadImageFormatException') $r32.Out

# ---- Python: the kit's tests on a 64-bit CPython ------------------------------
$bits = & python -c 'import sys; print(64 if sys.maxsize > 2**32 else 32)'
Case 'CPython is 64-bit' ($bits -eq '64') "$bits-bit"
$wheel = Get-ChildItem (Join-Path $Package 'share\quillarn\python\*.whl') | Select-Object -First 1
$r = Run 'python' @('-m', 'pip', 'install', '--quiet', 'pytest==8.3.4', $wheel.FullName) 'python-install.txt'
$env:QUILLARN_LIBRARY_FILE = Join-Path $bin 'Quillarn_1_0.dll'
$env:QUILLARN_COMPANION = $companion
$r = Run 'python' @('-m', 'pytest', '-q', '-p', 'no:cacheprovider', "$src\bindings\python\tests") 'python-tests.txt'
Case 'Python kit tests pass' ($r.Code -eq 0) ($r.Out -split "`n" | Select-Object -Last 3)

# ---- Fortran and Pascal hosts as they ship ------------------------------------
foreach ($h in 'fortran', 'pascal') {
  $c = Start-Companion
  $r = Run (Join-Path $bin "quillarn-host-$h.exe") @('--groups', '3', '1', '2', '3', '4', '5', '6', '7', '8', '9', '10') "$h-run.txt"
  Stop-Companion $c
  Case "$h host from the ZIP: exit 0, three groups" ($r.Code -eq 0 -and $r.Out -match '3 group\(s\) received') $r.Out
}

"runner: $script:failed failed"
exit ([int]($script:failed -ne 0))
