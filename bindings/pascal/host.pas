{ The example host in Pascal: same command line, output and exit codes as
  quillarn-host (see its --help). The library is linked at build time, so the
  system's loader, not this program, reports a missing library. }
program QuillarnHostPascal;

{$mode objfpc}{$H+}
{$ifdef QUILLARN_RESOURCES}
{ The build's own: address randomisation (high entropy), DEP, and the version
  resource and manifest every program of the release carries. }
{$SETPEOPTFLAGS $160}
{$I quillarn-host-pascal.inc} { names the build's resource file }
{$endif}

uses
  SysUtils, Quillarn;

{$ifdef MSWINDOWS}
{ Free Pascal's own Windows command-line splitter takes control characters for
  spaces; the system's splitter keeps them, as the C host's run-time does. }
type
  PWideCharVector = ^TWideCharVector;
  TWideCharVector = array[0..MaxInt div SizeOf(PWideChar) - 1] of PWideChar;
function GetCommandLineW: PWideChar; stdcall; external 'kernel32.dll';
function LocalFree(Mem: Pointer): Pointer; stdcall; external 'kernel32.dll';
function CommandLineToArgvW(CmdLine: PWideChar; out NumArgs: Int32): PWideCharVector; stdcall;
  external 'shell32.dll';
{$endif}

const
  { What the two failures of an attach mean and what to do next, as the C host says. }
  StartIt = ': start quillarn-companion, and wait for it with quillarn-inspect --wait';
  WhyRefused = 'the message box named the cause (Error QL001: no block to open, QL002: the block cannot be mapped, ' +
    'QL003: the block is full); quillarn-inspect --check says which, and what to do';

var
  Args: array of string; { Args[1..] are the arguments }
  Prog: string;
  F: Pmasint;
  Ql: Tql;
  Ql2: Tql2;
  H, T, Tsig, Shown, Status: Int32;
  P, Slot, GroupsWanted, TimeoutMs, Received: Int64;
  Deadline: QWord;
  G, K: Integer;
  NoNotice: Boolean;

procedure Say(const Line: string);
begin
  WriteLn(Line);
  Flush(Output); { each group shows as it arrives, even through a pipe }
end;

procedure Finish(Code: Int32);
begin
  Flush(Output);
  Halt(Code);
end;

procedure UsageError(const Message: string);
begin
  WriteLn(StdErr, Prog, ': ', Message, ' (see ', Prog, ' --help)');
  Flush(StdErr);
  Finish(64);
end;

procedure Usage;
begin
  Say('usage: ' + Prog + ' [--groups N] [--timeout MS] [--no-notice] [--] [P1 ... P10]');
  Say('Attaches to the companion with up to ten parameters (missing ones are 0),');
  Say('prints each result group as it arrives, then releases.');
  Say('  --groups N    stop after N groups, 0..2147483647 (default 6)');
  Say('  --timeout MS  stop after MS milliseconds, 0..2147483647 (default 10000)');
  Say('  --no-notice   companion absent: show no notice (FW waits for a click)');
  Say('                Error QL00x boxes still wait: run quillarn-inspect --wait first');
  Say('  --help, -h    show this text;  --version  show the version');
  Say('  --            end of flags; --flag=value works too; -5 is a parameter');
  Say('Exit codes: 0 N groups received, 1 timeout, 2 companion absent (FW shown unless --no-notice),');
  Say('3 attach failed (a message box said why), 64 usage error. A missing library stops');
  Say('the program in the system''s loader before it starts (never exit 4).');
end;

{ 'Text' with control and non-ASCII bytes as '?', cut to 40 bytes. }
function Quoted(const Text: string): string;
var
  I: Integer;
begin
  Result := Copy(Text, 1, 40);
  for I := 1 to Length(Result) do
    if (Ord(Result[I]) < 32) or (Ord(Result[I]) >= 127) then Result[I] := '?';
  if Length(Text) > 40 then Result := Result + '...';
  Result := '''' + Result + '''';
end;

{ Decimal digits, with a leading '-' when Signed; within 32 bits (0.. when unsigned). }
function WholeNumber(const Text: string; Signed: Boolean; out V: Int64): Boolean;
var
  First, I: Integer;
begin
  Result := False;
  V := 0;
  First := 1;
  if Signed and (Length(Text) > 0) and (Text[1] = '-') then First := 2;
  if First > Length(Text) then Exit;
  for I := First to Length(Text) do
  begin
    if not (Text[I] in ['0'..'9']) then Exit;
    if V <= 2147483648 then V := V * 10 + (Ord(Text[I]) - Ord('0')); { stops past every range }
  end;
  if First = 2 then V := -V;
  Result := (V >= -2147483648) and (V <= 2147483647) and (Signed or (V >= 0));
end;

{ An option starts with '-' and no digit after it ("-5" is a parameter). }
function IsFlag(const Arg: string): Boolean;
begin
  Result := (Length(Arg) >= 1) and (Arg[1] = '-') and not ((Length(Arg) >= 2) and (Arg[2] in ['0'..'9']));
end;

function Decimal(X: Double): string;
begin
  Str(X:0:2, Result); { like C's "%.2f" }
end;

procedure ReadArguments;
var
  I: Integer;
{$ifdef MSWINDOWS}
  Argv: PWideCharVector;
  N: Int32;
begin
  Argv := CommandLineToArgvW(GetCommandLineW, N);
  SetLength(Args, N);
  for I := 1 to N - 1 do Args[I] := string(UnicodeString(Argv^[I]));
  LocalFree(Argv);
end;
{$else}
begin
  SetLength(Args, ParamCount + 1);
  for I := 1 to ParamCount do Args[I] := ParamStr(I);
end;
{$endif}

procedure ParseCommandLine;
var
  I, N, Eq, NParams: Integer;
  Arg, Name, Value: string;
  FlagsDone: Boolean;
  V: Int64;
begin
  Prog := ChangeFileExt(ExtractFileName(ParamStr(0)), '');
  if Prog = '' then Prog := 'quillarn-host-pascal';
  ReadArguments;
  N := Length(Args) - 1;
  { Help and version first: they load nothing and attach nothing. }
  for I := 1 to N do
  begin
    Arg := Args[I];
    if Arg = '--' then Break;
    if (Arg = '--help') or (Arg = '-h') then begin Usage; Finish(0); end;
    if Arg = '--version' then begin Say(Prog + ' ' + QUILLARN_VERSION_STRING); Finish(0); end;
  end;

  NParams := 0;
  FlagsDone := False;
  I := 1;
  while I <= N do
  begin
    Arg := Args[I];
    if not FlagsDone and (Arg = '--') then
      FlagsDone := True
    else if not FlagsDone and IsFlag(Arg) then
    begin
      Eq := Pos('=', Arg);
      if Eq > 0 then Name := Copy(Arg, 1, Eq - 1) else Name := Arg;
      if Name = '--no-notice' then
      begin
        if Eq > 0 then UsageError('--no-notice takes no value');
        NoNotice := True;
        Inc(I);
        Continue;
      end;
      if (Name <> '--groups') and (Name <> '--timeout') then UsageError('unknown option ' + Quoted(Name));
      if Eq > 0 then
        Value := Copy(Arg, Eq + 1, Length(Arg))
      else
      begin
        if (I >= N) or (Copy(Args[I + 1], 1, 2) = '--') then UsageError(Name + ' needs a value');
        Inc(I);
        Value := Args[I];
      end;
      if not WholeNumber(Value, False, V) then
        UsageError(Name + ': ' + Quoted(Value) + ' is not a whole number from 0 to 2147483647');
      if Name = '--groups' then GroupsWanted := V else TimeoutMs := V;
    end
    else
    begin
      if NParams = 10 then UsageError('more than 10 parameters');
      Inc(NParams);
      if not WholeNumber(Arg, True, V) then
        UsageError('parameter ' + IntToStr(NParams) + ': ' + Quoted(Arg) +
                   ' is not a whole number from -2147483648 to 2147483647');
      F[NParams] := Int32(V);
    end;
    Inc(I);
  end;
end;

begin
  GroupsWanted := 6;
  TimeoutMs := 10000;
  NoNotice := False;
  for K := Low(F) to High(F) do F[K] := 0;
  for K := Low(Ql) to High(Ql) do Ql[K] := 0;
  for K := Low(Ql2) to High(Ql2) do Ql2[K] := 0;
  ParseCommandLine;

  H := 0;
  T := -1;
  P := 0;
  Tsig := 0;
  Slot := FZPO(H, P, F, T);
  if (Slot = QUILLARN_NOT_FOUND) and NoNotice then
  begin
    Say('host: the companion is not running (T=' + IntToStr(T) + '); no notice (--no-notice)' + StartIt);
    Finish(2);
  end;
  if Slot = QUILLARN_NOT_FOUND then
  begin
    Shown := 0;
    FW(0, Shown);
    Say('host: the companion is not running (T=' + IntToStr(T) + '); FW shown, P=' + IntToStr(Shown) + StartIt);
    Finish(2);
  end;
  if Slot = 0 then
  begin
    Say('host: attach failed: ' + WhyRefused);
    Finish(3);
  end;
  if T = QUILLARN_ATTACH_VERIFIED then
    Say('host: attached, T=' + IntToStr(T) + ' (verified)')
  else
    Say('host: attached, T=' + IntToStr(T) + ' (not verified)');

  Received := 0;
  Deadline := GetTickCount64 + QWord(TimeoutMs);
  while (Received < GroupsWanted) and (GetTickCount64 < Deadline) do
  begin
    Status := Processing(P, Slot, Ql, Ql2, Tsig);
    for G := 1 to 3 do
    begin
      if Ql[31 + G] <> QUILLARN_GROUP_RECEIVED then Continue;
      Ql[31 + G] := 0; { ours to reset: the library only ever sets it }
      K := 10 * (G - 1);
      Say('host: group ' + IntToStr(G) + ': integers ' + IntToStr(Ql[K + 1]) + ' ' + IntToStr(Ql[K + 2]) + ' ' +
          IntToStr(Ql[K + 3]) + ' ' + IntToStr(Ql[K + 4]) + ' decimals ' + Decimal(Ql2[3 * (G - 1) + 1]) + ' ' +
          Decimal(Ql2[3 * (G - 1) + 2]) + ' info ' + IntToStr(Ql[35]) + ' ' + IntToStr(Ql[36]) +
          ' status ' + IntToStr(Status) + ' (Ql(37)=' + IntToStr(Ql[37]) + ' Tsig=' + IntToStr(Tsig) + ')');
      Inc(Received);
    end;
    Sleep(1); { a real host does its own work here }
  end;

  CVO(P, QuillarnHandleValue(H));
  Say('host: ' + IntToStr(Received) + ' group(s) received, released');
  if Received >= GroupsWanted then Finish(0);
  Finish(1);
end.
