! The example host in Fortran: same command line, output and exit codes as
! quillarn-host (see its --help). The library is linked at build time, so the
! system's loader, not this program, reports a missing library.
program quillarn_host_fortran
  use quillarn
  use, intrinsic :: iso_fortran_env, only: output_unit, error_unit
  implicit none

  interface
#ifdef _WIN32
    subroutine pause_ms(ms) bind(C, name='Sleep')
      import :: c_int32_t
      integer(c_int32_t), value :: ms
    end subroutine pause_ms
#else
    function usleep(us) bind(C, name='usleep') result(rc)
      import :: c_int32_t
      integer(c_int32_t), value :: us
      integer(c_int32_t) :: rc
    end function usleep
#endif
  end interface

  integer(c_int32_t) :: F(QUILLARN_PMASINT_SIZE) = 0, Ql(QUILLARN_TQL_SIZE) = 0
  real(c_double) :: Ql2(QUILLARN_TQL2_SIZE) = 0
  integer(c_int32_t) :: H = 0, T = -1, Tsig = 0, shown = 0, status, rc
  integer(c_int64_t) :: P = 0, slot, groups_wanted = 6, timeout_ms = 10000, received = 0
  integer(c_int64_t) :: now, rate, deadline
  character(len=:), allocatable :: prog
  ! What to do when the companion is not running, as the C host says it.
  character(len=*), parameter :: start_it = ': start quillarn-companion, and wait for it with quillarn-inspect --wait'
  integer :: g
  logical :: no_notice = .false.

  call parse_command_line()

  slot = FZPO(H, P, F, T)
  if (slot == QUILLARN_NOT_FOUND) then
    if (no_notice) then
      call say('host: the companion is not running (T=' // itoa(int(T, c_int64_t)) // '); no notice (--no-notice)' // start_it)
      call finish(2)
    end if
    rc = FW(0_c_int64_t, shown)
    call say('host: the companion is not running (T=' // itoa(int(T, c_int64_t)) // '); FW shown, P=' // &
             itoa(int(shown, c_int64_t)) // start_it)
    call finish(2)
  end if
  if (slot == 0) then
    call say('host: attach failed: the message box named the cause (Error QL001: no block to open, ' // &
             'QL002: the block cannot be mapped, QL003: the block is full); quillarn-inspect --check says which, ' // &
             'and what to do')
    call finish(3)
  end if
  if (T == QUILLARN_ATTACH_VERIFIED) then
    call say('host: attached, T=' // itoa(int(T, c_int64_t)) // ' (verified)')
  else
    call say('host: attached, T=' // itoa(int(T, c_int64_t)) // ' (not verified)')
  end if

  call system_clock(now, rate)
  deadline = now + timeout_ms * (rate / 1000)
  do while (received < groups_wanted .and. now < deadline)
    status = Processing(P, slot, Ql, Ql2, Tsig)
    do g = 1, 3
      if (Ql(31 + g) /= QUILLARN_GROUP_RECEIVED) cycle
      Ql(31 + g) = 0 ! ours to reset: the library only ever sets it
      call say('host: group ' // itoa(int(g, c_int64_t)) // ': integers ' // &
               itoa(int(Ql(10*(g-1) + 1), c_int64_t)) // ' ' // itoa(int(Ql(10*(g-1) + 2), c_int64_t)) // ' ' // &
               itoa(int(Ql(10*(g-1) + 3), c_int64_t)) // ' ' // itoa(int(Ql(10*(g-1) + 4), c_int64_t)) // &
               ' decimals ' // decimal(Ql2(3*(g-1) + 1)) // ' ' // decimal(Ql2(3*(g-1) + 2)) // &
               ' info ' // itoa(int(Ql(35), c_int64_t)) // ' ' // itoa(int(Ql(36), c_int64_t)) // &
               ' status ' // itoa(int(status, c_int64_t)) // ' (Ql(37)=' // itoa(int(Ql(37), c_int64_t)) // &
               ' Tsig=' // itoa(int(Tsig, c_int64_t)) // ')')
      received = received + 1
    end do
#ifdef _WIN32
    call pause_ms(1) ! a real host does its own work here
#else
    rc = usleep(1000) ! a real host does its own work here
#endif
    call system_clock(now)
  end do

  rc = CVO(P, quillarn_handle_value(H))
  call say('host: ' // itoa(received) // ' group(s) received, released')
  if (received >= groups_wanted) call finish(0)
  call finish(1)

contains

  subroutine parse_command_line()
    character(len=:), allocatable :: arg, name, value
    integer :: i, n, eq, nparams
    logical :: flags_done
    integer(c_int64_t) :: v

    ! Allocated before the loop: gfortran -O2 otherwise warns that the
    ! reallocation on assignment may read them uninitialized.
    name = ''
    value = ''
    prog = argument(0)
    i = index(prog, '/', back=.true.)
    if (index(prog, '\', back=.true.) > i) i = index(prog, '\', back=.true.)
    prog = prog(i + 1:)
    n = len(prog)
    if (n > 4) then
      if (lower(prog(n - 3:)) == '.exe') prog = prog(:n - 4)
    end if
    if (len(prog) == 0) prog = 'quillarn-host-fortran'

    n = command_argument_count()
    ! Help and version first: they load nothing and attach nothing.
    do i = 1, n
      arg = argument(i)
      if (arg == '--') exit
      if (arg == '--help' .or. arg == '-h') then
        call usage()
        call finish(0)
      else if (arg == '--version') then
        call say(prog // ' ' // QUILLARN_VERSION_STRING)
        call finish(0)
      end if
    end do

    nparams = 0
    flags_done = .false.
    i = 1
    do while (i <= n)
      arg = argument(i)
      if (.not. flags_done .and. arg == '--') then
        flags_done = .true.
      else if (.not. flags_done .and. is_flag(arg)) then
        eq = index(arg, '=')
        if (eq > 0) then
          name = arg(:eq - 1)
        else
          name = arg
        end if
        if (name == '--no-notice') then
          if (eq > 0) call usage_error('--no-notice takes no value')
          no_notice = .true.
          i = i + 1
          cycle
        end if
        if (name /= '--groups' .and. name /= '--timeout') call usage_error('unknown option ' // quoted(name))
        if (eq > 0) then
          value = arg(eq + 1:)
        else
          if (i < n) value = argument(i + 1)
          if (i >= n) then
            call usage_error(name // ' needs a value')
          else if (index(value, '--') == 1) then
            call usage_error(name // ' needs a value')
          end if
          i = i + 1
        end if
        if (.not. whole_number(value, .false., v)) &
          call usage_error(name // ': ' // quoted(value) // ' is not a whole number from 0 to 2147483647')
        if (name == '--groups') then
          groups_wanted = v
        else
          timeout_ms = v
        end if
      else
        if (nparams == 10) call usage_error('more than 10 parameters')
        nparams = nparams + 1
        if (.not. whole_number(arg, .true., v)) &
          call usage_error('parameter ' // itoa(int(nparams, c_int64_t)) // ': ' // quoted(arg) // &
                           ' is not a whole number from -2147483648 to 2147483647')
        F(nparams) = int(v, c_int32_t)
      end if
      i = i + 1
    end do
  end subroutine parse_command_line

  ! An option starts with '-' and no digit after it ("-5" is a parameter).
  logical function is_flag(arg)
    character(len=*), intent(in) :: arg
    is_flag = .false.
    if (len(arg) < 1) return
    if (arg(1:1) /= '-') return
    is_flag = .true.
    if (len(arg) >= 2) is_flag = verify(arg(2:2), '0123456789') /= 0
  end function is_flag

  ! Decimal digits, with a leading '-' when signed; in 32 bits (0.. when unsigned).
  logical function whole_number(text, signed, v)
    character(len=*), intent(in) :: text
    logical, intent(in) :: signed
    integer(c_int64_t), intent(out) :: v
    integer :: first, k
    logical :: negative
    whole_number = .false.
    v = 0
    negative = .false.
    first = 1
    if (signed .and. len(text) > 0) then
      if (text(1:1) == '-') then
        negative = .true.
        first = 2
      end if
    end if
    if (first > len(text)) return
    if (verify(text(first:), '0123456789') /= 0) return
    do k = first, len(text)
      v = v * 10 + (iachar(text(k:k)) - iachar('0'))
      if (v > 2147483648_c_int64_t) return
    end do
    if (negative) v = -v
    whole_number = v <= 2147483647_c_int64_t .and. v >= -2147483648_c_int64_t
  end function whole_number

  ! 'text' with control and non-ASCII bytes as '?', cut to 40 bytes.
  function quoted(text) result(q)
    character(len=*), intent(in) :: text
    character(len=:), allocatable :: q
    integer :: k, c
    q = text(:min(len(text), 40))
    do k = 1, len(q)
      c = iachar(q(k:k))
      if (c < 32 .or. c >= 127) q(k:k) = '?'
    end do
    if (len(text) > 40) q = q // '...'
    q = "'" // q // "'"
  end function quoted

  function argument(i) result(arg)
    integer, intent(in) :: i
    character(len=:), allocatable :: arg
    integer :: length
    call get_command_argument(i, length=length)
    allocate(character(len=length) :: arg)
    if (length > 0) call get_command_argument(i, arg)
  end function argument

  function lower(text) result(s)
    character(len=*), intent(in) :: text
    character(len=len(text)) :: s
    integer :: k
    s = text
    do k = 1, len(s)
      if (s(k:k) >= 'A' .and. s(k:k) <= 'Z') s(k:k) = achar(iachar(s(k:k)) + 32)
    end do
  end function lower

  function itoa(i) result(s)
    integer(c_int64_t), intent(in) :: i
    character(len=:), allocatable :: s
    character(len=24) :: buf
    write(buf, '(i0)') i
    s = trim(buf)
  end function itoa

  ! Like C's "%.2f". gfortran leaves out the zero before the point when the
  ! width is minimal (F0.2 prints ".50"), so give it room and trim.
  function decimal(x) result(s)
    real(c_double), intent(in) :: x
    character(len=:), allocatable :: s
    character(len=40) :: buf
    write(buf, '(f40.2)') x
    s = trim(adjustl(buf))
  end function decimal

  subroutine say(line)
    character(len=*), intent(in) :: line
    write(output_unit, '(a)') line
    flush(output_unit) ! each group shows as it arrives, even through a pipe
  end subroutine say

  subroutine usage_error(message)
    character(len=*), intent(in) :: message
    write(error_unit, '(a)') prog // ': ' // message // ' (see ' // prog // ' --help)'
    call finish(64)
  end subroutine usage_error

  subroutine usage()
    call say('usage: ' // prog // ' [--groups N] [--timeout MS] [--no-notice] [--] [P1 ... P10]')
    call say('Attaches to the companion with up to ten parameters (missing ones are 0),')
    call say('prints each result group as it arrives, then releases.')
    call say('  --groups N    stop after N groups, 0..2147483647 (default 6)')
    call say('  --timeout MS  stop after MS milliseconds, 0..2147483647 (default 10000)')
    call say('  --no-notice   companion absent: show no notice (FW waits for a click)')
    call say('                Error QL00x boxes still wait: run quillarn-inspect --wait first')
    call say('  --help, -h    show this text;  --version  show the version')
    call say('  --            end of flags; --flag=value works too; -5 is a parameter')
    call say('Exit codes: 0 N groups received, 1 timeout, 2 companion absent (FW shown unless --no-notice),')
    call say('3 attach failed (a message box said why), 64 usage error. A missing library stops')
    call say('the program in the system''s loader before it starts (never exit 4).')
  end subroutine usage

  subroutine finish(code)
    integer, intent(in) :: code
    flush(output_unit)
    stop code, quiet=.true.
  end subroutine finish

end program quillarn_host_fortran
