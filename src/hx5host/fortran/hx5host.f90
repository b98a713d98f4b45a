! The host library for Fortran: the C interface of hx5host.h under the same names, for a host that says
! `use hx5host`. Each procedure forwards to the C function of its name; hx5host.h documents the arguments,
! their units and ranges, and what every result means.
!
! The differences from C are those that make the calls natural in Fortran:
!  - a session is a variable of type hx5host_session (null until hx5host_start sets it), not a pointer;
!  - strings are Fortran strings: file names are given without a terminating NUL (trailing blanks are
!    dropped), and hx5host_error, hx5host_name and the text of hx5host_ct come back as Fortran strings;
!  - the key of hx5host_cc is a character (ichar gives its code);
!  - hx5host_dr and hx5host_fi also take a single record directly, so that a host need not build the
!    record type with c_loc for the common case of one line or one polygon;
!  - arrays are passed as in C, with their lengths: a raster's values(iw, ih) in Fortran order are what the
!    library wants (row 0 first), and a ramp is ramp(4, ntab) with value, red, green, blue in each column.
!
! Every function but the accessors returns a status, HX5HOST_OK or one of HX5HOST_E...; the server's own
! answer to a request (0, -1 or 1) is stored in the result argument. Window slots count from 0, colour
! indices from 0, dash styles are 1..6. Default integers and reals are the C int and float the library
! takes.
module hx5host
  use, intrinsic :: iso_c_binding, only: c_char, c_float, c_int, c_int16_t, c_int32_t, c_loc, c_null_char, &
                                         c_null_ptr, c_ptr, c_size_t, c_associated, c_f_pointer
  implicit none
  private

  ! Status codes, as in hx5host.h.
  integer, parameter, public :: HX5HOST_OK = 0
  integer, parameter, public :: HX5HOST_EARGUMENT = 1 ! a request that cannot be encoded
  integer, parameter, public :: HX5HOST_ESYSTEM = 2   ! a system call of the library failed
  integer, parameter, public :: HX5HOST_ESPAWN = 3    ! the server program could not be started
  integer, parameter, public :: HX5HOST_EEXITED = 4   ! the server has ended
  integer, parameter, public :: HX5HOST_ETIMEOUT = 5  ! no post within the time-out
  integer, parameter, public :: HX5HOST_ESTATE = 6    ! not running, out of step, or no session

  ! Option bits of hx5host_cc and hx5host_ct; add them to combine.
  integer, parameter, public :: HX5HOST_CURSOR_BELL = 1       ! ring the alert once at the start
  integer, parameter, public :: HX5HOST_CURSOR_RUBBERBAND = 2 ! a line from the anchor to the crosshair

  ! A session: the C library's handle, null when there is none.
  type, public :: hx5host_session
    private
    type(c_ptr) :: p = c_null_ptr ! the C session, owned until hx5host_free
  end type

  ! How a session starts its server; hx5host_defaults fills in the defaults. server and stderr_path are C
  ! strings: set them through the arguments of hx5host_start instead.
  type, bind(c), public :: hx5host_options
    type(c_ptr) :: server = c_null_ptr      ! path of the server program; null: the default one
    integer(c_size_t) :: size = 65536       ! transmit buffer size in bytes, at least 8
    integer(c_int) :: stderr_fd = -1        ! when >= 0, the server's standard error goes here
    type(c_ptr) :: stderr_path = c_null_ptr ! otherwise, when set, to this file
    integer(c_int) :: hostpid = 0           ! host process id passed to the server; 0: this process
    integer(c_int) :: startup_timeout = 10000 ! milliseconds for the ready post; 0: no limit
    integer(c_int) :: request_timeout = 10000 ! for every request but cc and ct
    integer(c_int) :: cursor_timeout = 0      ! for cc and ct
    integer(c_int) :: stop_timeout = 5000     ! from SIGTERM to the server's end
  end type

  ! One polyline of hx5host_dr: its pen and npts points, x and y in plot units, given by c_loc of two
  ! real arrays with the target attribute that live until the call.
  type, bind(c), public :: hx5host_polyline
    integer(c_int16_t) :: lwidth = 1 ! line width in pixels
    integer(c_int16_t) :: lstyle = 1 ! dash style 1..6
    integer(c_int16_t) :: lcolor = 0 ! colour index
    integer(c_int) :: npts = 0       ! number of points
    type(c_ptr) :: x = c_null_ptr    ! npts reals
    type(c_ptr) :: y = c_null_ptr    ! npts reals
  end type

  ! One polygon of hx5host_fi: its fill colour index and npts corners in plot units, as for a polyline.
  type, bind(c), public :: hx5host_polygon
    integer(c_int16_t) :: lcolor = 0 ! colour index
    integer(c_int) :: npts = 0       ! number of corners
    type(c_ptr) :: x = c_null_ptr    ! npts reals
    type(c_ptr) :: y = c_null_ptr    ! npts reals
  end type

  public :: hx5host_error, hx5host_defaults, hx5host_start, hx5host_stop, hx5host_free
  public :: hx5host_cr, hx5host_de, hx5host_st, hx5host_er, hx5host_fl, hx5host_dr, hx5host_fi
  public :: hx5host_raster, hx5host_rh, hx5host_rd, hx5host_cc, hx5host_ct, hx5host_gd, hx5host_gr, hx5host_ru, hx5host_trace
  public :: hx5host_buffer, hx5host_size, hx5host_name, hx5host_exchange

  ! A list of records, or one record given by its pen and points.
  interface hx5host_dr
    module procedure drlines, drline
  end interface
  interface hx5host_fi
    module procedure fishapes, fishape
  end interface

  ! The C functions themselves.
  interface
    function c_error() bind(c, name='hx5host_error')
      import :: c_ptr
      type(c_ptr) :: c_error
    end function
    subroutine c_defaults(opts) bind(c, name='hx5host_defaults')
      import :: hx5host_options
      type(hx5host_options), intent(out) :: opts
    end subroutine
    function c_start(opts, out) bind(c, name='hx5host_start')
      import :: c_int, c_ptr, hx5host_options
      type(hx5host_options), intent(in) :: opts
      type(c_ptr), intent(out) :: out
      integer(c_int) :: c_start
    end function
    function c_stop(h) bind(c, name='hx5host_stop')
      import :: c_int, c_ptr
      type(c_ptr), value :: h
      integer(c_int) :: c_stop
    end function
    subroutine c_free(h) bind(c, name='hx5host_free')
      import :: c_ptr
      type(c_ptr), value :: h
    end subroutine
    function c_cr(h, window, x0, y0, x1, y1, result) bind(c, name='hx5host_cr')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: window
      real(c_float), value :: x0, y0, x1, y1
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_cr
    end function
    function c_de(h, window, result) bind(c, name='hx5host_de')
      import :: c_int, c_int32_t, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: window
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_de
    end function
    function c_st(h, lstyle, lwidth, lcolor, ncol, red, green, blue, result) bind(c, name='hx5host_st')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: lstyle, lwidth, lcolor, ncol
      real(c_float), intent(in) :: red(*), green(*), blue(*)
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_st
    end function
    function c_er(h, window, result) bind(c, name='hx5host_er')
      import :: c_int, c_int32_t, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: window
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_er
    end function
    function c_fl(h, result) bind(c, name='hx5host_fl')
      import :: c_int, c_int32_t, c_ptr
      type(c_ptr), value :: h
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_fl
    end function
    function c_dr(h, count, lines, result) bind(c, name='hx5host_dr')
      import :: c_int, c_int32_t, c_ptr, hx5host_polyline
      type(c_ptr), value :: h
      integer(c_int), value :: count
      type(hx5host_polyline), intent(in) :: lines(*)
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_dr
    end function
    function c_fi(h, count, shapes, result) bind(c, name='hx5host_fi')
      import :: c_int, c_int32_t, c_ptr, hx5host_polygon
      type(c_ptr), value :: h
      integer(c_int), value :: count
      type(hx5host_polygon), intent(in) :: shapes(*)
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_fi
    end function
    function c_raster(h, window, iw, ih, plot, data, ntab, ramp, values, result) bind(c, name='hx5host_raster')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: window
      integer(c_int32_t), value :: iw, ih
      real(c_float), intent(in) :: plot(4), data(4)
      integer(c_int), value :: ntab
      real(c_float), intent(in) :: ramp(*), values(*)
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_raster
    end function
    function c_rh(h, window, iw, ih, plot, data, ntab, ramp, result) bind(c, name='hx5host_rh')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: window
      integer(c_int32_t), value :: iw, ih
      real(c_float), intent(in) :: plot(4), data(4)
      integer(c_int), value :: ntab
      real(c_float), intent(in) :: ramp(*)
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_rh
    end function
    function c_rd(h, window, count, values, result) bind(c, name='hx5host_rd')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: window, count
      real(c_float), intent(in) :: values(*)
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_rd
    end function
    function c_cc(h, opts, ax, ay, xpos, ypos, key, result) bind(c, name='hx5host_cc')
      import :: c_char, c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: opts
      real(c_float), value :: ax, ay
      real(c_float), intent(out) :: xpos, ypos
      character(kind=c_char), intent(out) :: key
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_cc
    end function
    function c_ct(h, opts, ax, ay, xpos, ypos, text, capacity, result) bind(c, name='hx5host_ct')
      import :: c_char, c_int, c_int32_t, c_float, c_ptr, c_size_t
      type(c_ptr), value :: h
      integer(c_int), value :: opts
      real(c_float), value :: ax, ay
      real(c_float), intent(out) :: xpos, ypos
      character(kind=c_char), intent(out) :: text(*)
      integer(c_size_t), value :: capacity
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_ct
    end function
    function c_gd(h, width, aspect, result) bind(c, name='hx5host_gd')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      real(c_float), intent(out) :: width, aspect
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_gd
    end function
    function c_gr(h, window, aspect, result) bind(c, name='hx5host_gr')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      integer(c_int), value :: window
      real(c_float), intent(inout) :: aspect
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_gr
    end function
    function c_ru(h, cpu, dt, dtsys, result) bind(c, name='hx5host_ru')
      import :: c_int, c_int32_t, c_float, c_ptr
      type(c_ptr), value :: h
      real(c_float), intent(out) :: cpu, dt, dtsys
      integer(c_int32_t), intent(out) :: result
      integer(c_int) :: c_ru
    end function
    function c_trace(h, path) bind(c, name='hx5host_trace')
      import :: c_char, c_int, c_ptr
      type(c_ptr), value :: h
      character(kind=c_char), intent(in) :: path(*)
      integer(c_int) :: c_trace
    end function
    function c_buffer(h) bind(c, name='hx5host_buffer')
      import :: c_ptr
      type(c_ptr), value :: h
      type(c_ptr) :: c_buffer
    end function
    function c_size(h) bind(c, name='hx5host_size')
      import :: c_ptr, c_size_t
      type(c_ptr), value :: h
      integer(c_size_t) :: c_size
    end function
    function c_name(h) bind(c, name='hx5host_name')
      import :: c_ptr
      type(c_ptr), value :: h
      type(c_ptr) :: c_name
    end function
    function c_exchange(h) bind(c, name='hx5host_exchange')
      import :: c_int, c_ptr
      type(c_ptr), value :: h
      integer(c_int) :: c_exchange
    end function
    function c_strlen(s) bind(c, name='strlen')
      import :: c_ptr, c_size_t
      type(c_ptr), value :: s
      integer(c_size_t) :: c_strlen
    end function
  end interface

contains

  ! The C string at p as a Fortran string; "" for a null pointer.
  function fstring(p) result(s)
    type(c_ptr), intent(in) :: p
    character(len=:), allocatable :: s
    character(kind=c_char), pointer :: chars(:)
    integer :: i, n
    if (.not. c_associated(p)) then
      s = ''
      return
    end if
    n = int(c_strlen(p))
    call c_f_pointer(p, chars, [n])
    allocate (character(len=n) :: s)
    do i = 1, n
      s(i:i) = chars(i)
    end do
  end function

  ! s without its trailing blanks, as a NUL-terminated C string.
  function cstring(s) result(c)
    character(len=*), intent(in) :: s
    character(kind=c_char) :: c(len_trim(s) + 1)
    integer :: i
    do i = 1, len_trim(s)
      c(i) = s(i:i)
    end do
    c(len_trim(s) + 1) = c_null_char
  end function

  ! The message of this thread's last failed call; "" when none has failed.
  function hx5host_error() result(message)
    character(len=:), allocatable :: message
    message = fstring(c_error())
  end function

  ! The default options.
  subroutine hx5host_defaults(opts)
    type(hx5host_options), intent(out) :: opts
    call c_defaults(opts)
  end subroutine

  ! Starts a session: its server, the buffer and the names. opts (default: hx5host_defaults) sets the
  ! buffer size and the time-outs; server names the server program and stderr_path a file for the
  ! server's standard error, and either overrides what opts says. h stays null on failure.
  integer function hx5host_start(h, opts, server, stderr_path)
    type(hx5host_session), intent(out) :: h
    type(hx5host_options), intent(in), optional :: opts
    character(len=*), intent(in), optional :: server, stderr_path
    type(hx5host_options) :: o
    character(kind=c_char), allocatable, target :: cserver(:), cpath(:)
    if (present(opts)) then
      o = opts
    else
      call c_defaults(o)
    end if
    if (present(server)) then
      cserver = cstring(server)
      o%server = c_loc(cserver)
    end if
    if (present(stderr_path)) then
      cpath = cstring(stderr_path)
      o%stderr_path = c_loc(cpath)
    end if
    hx5host_start = c_start(o, h%p)
  end function

  ! Stops the server and removes both names; h stays allocated until hx5host_free.
  integer function hx5host_stop(h)
    type(hx5host_session), intent(in) :: h
    hx5host_stop = c_stop(h%p)
  end function

  ! Stops a running server and frees the session; h is null afterwards. A null h is allowed.
  subroutine hx5host_free(h)
    type(hx5host_session), intent(inout) :: h
    call c_free(h%p)
    h%p = c_null_ptr
  end subroutine

  integer function hx5host_cr(h, window, x0, y0, x1, y1, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: window
    real, intent(in) :: x0, y0, x1, y1
    integer, intent(out) :: result
    hx5host_cr = c_cr(h%p, window, x0, y0, x1, y1, result)
  end function

  integer function hx5host_de(h, window, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: window
    integer, intent(out) :: result
    hx5host_de = c_de(h%p, window, result)
  end function

  ! ncol colours, red(i), green(i) and blue(i) being colour i - 1.
  integer function hx5host_st(h, lstyle, lwidth, lcolor, ncol, red, green, blue, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: lstyle, lwidth, lcolor, ncol
    real, intent(in) :: red(*), green(*), blue(*)
    integer, intent(out) :: result
    hx5host_st = c_st(h%p, lstyle, lwidth, lcolor, ncol, red, green, blue, result)
  end function

  integer function hx5host_er(h, window, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: window
    integer, intent(out) :: result
    hx5host_er = c_er(h%p, window, result)
  end function

  integer function hx5host_fl(h, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(out) :: result
    hx5host_fl = c_fl(h%p, result)
  end function

  integer function drlines(h, count, lines, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: count
    type(hx5host_polyline), intent(in) :: lines(*)
    integer, intent(out) :: result
    drlines = c_dr(h%p, count, lines, result)
  end function

  ! One polyline of npts points with the pen lwidth, lstyle, lcolor.
  integer function drline(h, lwidth, lstyle, lcolor, npts, x, y, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: lwidth, lstyle, lcolor, npts
    real, intent(in), target :: x(npts), y(npts)
    integer, intent(out) :: result
    type(hx5host_polyline) :: line(1)
    line(1) = hx5host_polyline(int(lwidth, c_int16_t), int(lstyle, c_int16_t), int(lcolor, c_int16_t), &
                               npts, c_loc(x), c_loc(y))
    drline = c_dr(h%p, 1, line, result)
  end function

  integer function fishapes(h, count, shapes, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: count
    type(hx5host_polygon), intent(in) :: shapes(*)
    integer, intent(out) :: result
    fishapes = c_fi(h%p, count, shapes, result)
  end function

  ! One polygon of npts corners filled with colour lcolor.
  integer function fishape(h, lcolor, npts, x, y, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: lcolor, npts
    real, intent(in), target :: x(npts), y(npts)
    integer, intent(out) :: result
    type(hx5host_polygon) :: shape(1)
    shape(1) = hx5host_polygon(int(lcolor, c_int16_t), npts, c_loc(x), c_loc(y))
    fishape = c_fi(h%p, 1, shape, result)
  end function

  ! A raster image of iw by ih values, values(i, j) being column i - 1 of row j - 1; ramp(:, k) is entry k
  ! of the colour ramp: value, red, green, blue.
  integer function hx5host_raster(h, window, iw, ih, plot, data, ntab, ramp, values, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: window, iw, ih, ntab
    real, intent(in) :: plot(4), data(4), ramp(4, *), values(*)
    integer, intent(out) :: result
    hx5host_raster = c_raster(h%p, window, iw, ih, plot, data, ntab, ramp, values, result)
  end function

  ! The header alone of a raster image (arguments as for hx5host_raster); its values follow through hx5host_rd.
  integer function hx5host_rh(h, window, iw, ih, plot, data, ntab, ramp, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: window, iw, ih, ntab
    real, intent(in) :: plot(4), data(4), ramp(4, *)
    integer, intent(out) :: result
    hx5host_rh = c_rh(h%p, window, iw, ih, plot, data, ntab, ramp, result)
  end function

  ! The next count values of the image that slot window's header announced, in hx5host_raster's order.
  integer function hx5host_rd(h, window, count, values, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: window, count
    real, intent(in) :: values(*)
    integer, intent(out) :: result
    hx5host_rd = c_rd(h%p, window, count, values, result)
  end function

  integer function hx5host_cc(h, opts, ax, ay, xpos, ypos, key, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: opts
    real, intent(in) :: ax, ay
    real, intent(out) :: xpos, ypos
    character, intent(out) :: key
    integer, intent(out) :: result
    hx5host_cc = c_cc(h%p, opts, ax, ay, xpos, ypos, key, result)
  end function

  ! The typed text fills text, blank-padded, cut to len(text); length, when given, receives how many
  ! bytes of it the user typed (up to len(text)), which tells trailing blanks typed from padding.
  integer function hx5host_ct(h, opts, ax, ay, xpos, ypos, text, result, length)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: opts
    real, intent(in) :: ax, ay
    real, intent(out) :: xpos, ypos
    character(len=*), intent(out) :: text
    integer, intent(out) :: result
    integer, intent(out), optional :: length
    character(kind=c_char) :: buf(len(text) + 1)
    integer :: n
    buf = c_null_char
    hx5host_ct = c_ct(h%p, opts, ax, ay, xpos, ypos, buf, size(buf, kind=c_size_t), result)
    text = ''
    n = 0
    do while (n < len(text))
      if (buf(n + 1) == c_null_char) exit
      n = n + 1
      text(n:n) = buf(n)
    end do
    if (present(length)) length = n
  end function

  integer function hx5host_gd(h, width, aspect, result)
    type(hx5host_session), intent(in) :: h
    real, intent(out) :: width, aspect
    integer, intent(out) :: result
    hx5host_gd = c_gd(h%p, width, aspect, result)
  end function

  ! aspect is set only when result is 0.
  integer function hx5host_gr(h, window, aspect, result)
    type(hx5host_session), intent(in) :: h
    integer, intent(in) :: window
    real, intent(inout) :: aspect
    integer, intent(out) :: result
    hx5host_gr = c_gr(h%p, window, aspect, result)
  end function

  integer function hx5host_ru(h, cpu, dt, dtsys, result)
    type(hx5host_session), intent(in) :: h
    real, intent(out) :: cpu, dt, dtsys
    integer, intent(out) :: result
    hx5host_ru = c_ru(h%p, cpu, dt, dtsys, result)
  end function

  ! Records the session's requests and replies to the file at path; "" ends the recording.
  integer function hx5host_trace(h, path)
    type(hx5host_session), intent(in) :: h
    character(len=*), intent(in) :: path
    hx5host_trace = c_trace(h%p, cstring(path))
  end function

  ! Raw access: the buffer (null without a session), its size in bytes, the common name, and one
  ! datagram plus the wait for its post.
  type(c_ptr) function hx5host_buffer(h)
    type(hx5host_session), intent(in) :: h
    hx5host_buffer = c_buffer(h%p)
  end function

  integer(c_size_t) function hx5host_size(h)
    type(hx5host_session), intent(in) :: h
    hx5host_size = c_size(h%p)
  end function

  function hx5host_name(h) result(name)
    type(hx5host_session), intent(in) :: h
    character(len=:), allocatable :: name
    name = fstring(c_name(h%p))
  end function

  integer function hx5host_exchange(h)
    type(hx5host_session), intent(in) :: h
    hx5host_exchange = c_exchange(h%p)
  end function

end module hx5host
