! A host in Fortran, for the tests: `fortranhost draw SERVER LOG TRACE` opens a window of 600 by 400 pixels on a
! screen 1440 wide, draws a red sine, a black triangle and a raster image of 2 by 2 cells, prints the
! replies of gd, gr and ru, waits for a key and then for a typed line in two cursor operations, prints their
! answers, then closes the window and stops. `fortranhost missing` starts a server program that does not
! exist and prints the errors; `fortranhost constants` prints the module's constants.
! Every status and every result the server must give is checked here; a wrong one ends the program with
! status 1 and says which.
program fortranhost
  use hx5host
  use, intrinsic :: iso_c_binding, only: c_int16_t, c_loc
  implicit none
  type(hx5host_session) :: h
  character(len=256) :: mode, server, log, trace

  call get_command_argument(1, mode)
  if (mode == 'missing') then
    call missing()
  else if (mode == 'constants') then
    call constants()
  else
    call get_command_argument(2, server)
    call get_command_argument(3, log)
    call get_command_argument(4, trace)
    call draw()
  end if

contains

  ! Ends the program when a call failed or the server answered other than expected.
  subroutine check(what, status, result, expected)
    character(len=*), intent(in) :: what
    integer, intent(in) :: status, result, expected
    if (status /= HX5HOST_OK) then
      write (*, '(a, 1x, a, 1x, i0, 1x, a)') 'FAILED', what, status, hx5host_error()
      stop 1
    end if
    if (result /= expected) then
      write (*, '(a, 1x, a, a, i0, a, i0)') 'FAILED', what, ': result ', result, ', expected ', expected
      stop 1
    end if
  end subroutine

  subroutine draw()
    real, parameter :: red(3) = [1.0, 0.0, 0.8], green(3) = [1.0, 0.0, 0.1], blue(3) = [1.0, 0.0, 0.1]
    real :: x(100), y(100), tx(3), ty(3)
    real :: plot(4), data(4), ramp(4, 3), values(2, 2)
    real, target :: ax(2), ay(2), bx(3), by(3)
    type(hx5host_polyline) :: lines(2)
    type(hx5host_polygon) :: shapes(2)
    real :: width, aspect, cpu, dt, dtsys, xpos, ypos
    character :: key
    character(len=16) :: text
    integer :: r, i, st
    type(hx5host_options) :: opts

    ! A buffer of 4 KiB instead of the default, which the session must report back.
    call hx5host_defaults(opts)
    opts%size = 4096
    call check('start', hx5host_start(h, opts, server=server, stderr_path=log), 0, 0)
    write (*, '(a, 1x, i0, 1x, a)') 'buffer', hx5host_size(h), hx5host_name(h)
    call check('trace', hx5host_trace(h, trace), 0, 0)
    ! Window slot 0, 600 by 400 pixels with its lower left corner at (576, 432) of the 1440-pixel screen.
    call check('cr', hx5host_cr(h, 0, 0.4, 0.3, 0.4 + 600.0/1440.0, 0.3 + 400.0/1440.0, r), r, 0)
    ! A solid pen 2 pixels wide in colour 2 of the table white, black, red.
    call check('st', hx5host_st(h, 1, 2, 2, 3, red, green, blue, r), r, 0)
    call check('er', hx5host_er(h, 0, r), r, 0)
    do i = 1, 100
      x(i) = 0.3 + 0.006*(i - 1)
      y(i) = 0.35 + 0.15*sin(real(i - 1)/10.0)
    end do
    call check('dr', hx5host_dr(h, 2, 1, 2, 100, x, y, r), r, 0)
    tx = [0.8, 0.95, 0.95]
    ty = [0.05, 0.05, 0.2]
    call check('fi', hx5host_fi(h, 1, 3, tx, ty, r), r, 0)
    ! Records built by the host itself, two of each in one request.
    ax = [0.1, 0.9]
    ay = [0.6, 0.6]
    bx = [0.1, 0.5, 0.9]
    by = [0.62, 0.64, 0.62]
    lines(1) = hx5host_polyline(1_c_int16_t, 3_c_int16_t, 2_c_int16_t, 2, c_loc(ax), c_loc(ay))
    lines(2) = hx5host_polyline(2_c_int16_t, 5_c_int16_t, 0_c_int16_t, 3, c_loc(bx), c_loc(by))
    call check('dr of two', hx5host_dr(h, 2, lines, r), r, 0)
    shapes(1) = hx5host_polygon(2_c_int16_t, 3, c_loc(bx), c_loc(by))
    shapes(2) = hx5host_polygon(0_c_int16_t, 2, c_loc(ax), c_loc(ay))
    call check('fi of two', hx5host_fi(h, 2, shapes, r), r, 0)
    ! The image at (0.02, 0.02)-(0.22, 0.22); its bottom row blue and green, its top row red.
    plot = [0.02, 0.02, 0.22, 0.22]
    data = [0.07, 0.07, 0.17, 0.17]
    ramp(:, 1) = [0.0, 0.0, 0.0, 1.0]
    ramp(:, 2) = [1.0, 0.0, 1.0, 0.0]
    ramp(:, 3) = [2.0, 1.0, 0.0, 0.0]
    values = reshape([0.0, 1.0, 2.0, 2.0], [2, 2])
    call check('raster', hx5host_raster(h, 0, 2, 2, plot, data, 3, ramp, values, r), r, 0)
    ! The same image once more as a header and a chunk a row, which draws the same picture over it.
    call check('rh', hx5host_rh(h, 0, 2, 2, plot, data, 3, ramp, r), r, 0)
    call check('rd of row 0', hx5host_rd(h, 0, 2, values(:, 1), r), r, 0)
    call check('rd of row 1', hx5host_rd(h, 0, 2, values(:, 2), r), r, 0)
    call check('fl', hx5host_fl(h, r), r, 0)

    call check('gd', hx5host_gd(h, width, aspect, r), r, 0)
    write (*, '(a, 2(1x, g0))') 'gd', width, aspect
    aspect = -1
    call check('gr', hx5host_gr(h, 0, aspect, r), r, 0)
    write (*, '(a, 1x, g0)') 'gr', aspect
    call check('gr of slot 7', hx5host_gr(h, 7, aspect, r), r, -1)
    call check('ru', hx5host_ru(h, cpu, dt, dtsys, r), r, 0)
    write (*, '(a, 3(1x, g0))') 'ru', cpu, dt, dtsys
    write (*, '(a)') 'drawn'
    flush (6)

    call check('cc', hx5host_cc(h, 0, 0.0, 0.0, xpos, ypos, key, r), r, 0)
    write (*, '(a, 2(1x, g0), 1x, i0)') 'cc', xpos, ypos, ichar(key)
    flush (6)
    call check('ct', hx5host_ct(h, HX5HOST_CURSOR_RUBBERBAND, 0.25, 0.1, xpos, ypos, text, r, i), r, 0)
    write (*, '(a, 2(1x, g0), 1x, i0, 1x, a)') 'ct', xpos, ypos, i, '[' // text // ']'

    call check('de', hx5host_de(h, 0, r), r, 0)
    call check('de again', hx5host_de(h, 0, r), r, -1)
    call check('stop', hx5host_stop(h), 0, 0)
    ! A request after the stop is the library's error, with its message.
    st = hx5host_fl(h, r)
    write (*, '(a, 1x, i0, 1x, a)') 'after stop', st, hx5host_error()
    call hx5host_free(h)
    call hx5host_free(h)
  end subroutine

  ! The module's constants, one a line as name and value.
  subroutine constants()
    write (*, '(a, 1x, i0)') 'HX5HOST_OK', HX5HOST_OK, 'HX5HOST_EARGUMENT', HX5HOST_EARGUMENT, &
      'HX5HOST_ESYSTEM', HX5HOST_ESYSTEM, 'HX5HOST_ESPAWN', HX5HOST_ESPAWN, 'HX5HOST_EEXITED', HX5HOST_EEXITED, &
      'HX5HOST_ETIMEOUT', HX5HOST_ETIMEOUT, 'HX5HOST_ESTATE', HX5HOST_ESTATE, &
      'HX5HOST_CURSOR_BELL', HX5HOST_CURSOR_BELL, 'HX5HOST_CURSOR_RUBBERBAND', HX5HOST_CURSOR_RUBBERBAND
  end subroutine

  ! Without a session every request is refused with a status, not a crash.
  subroutine missing()
    real :: width, aspect
    integer :: st, r
    st = hx5host_start(h, server='/nonexistent/hx5   ')
    write (*, '(a, 1x, i0, 1x, a, a, a)') 'start', st, '[', hx5host_error(), ']'
    st = hx5host_gd(h, width, aspect, r)
    write (*, '(a, 1x, i0, 1x, a, a, a)') 'gd', st, '[', hx5host_error(), ']'
    call hx5host_free(h)
  end subroutine

end program fortranhost
