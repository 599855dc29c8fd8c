@echo off
rem Undoes iniciar-con-windows.cmd: removes the starter from the user's
rem Startup folder. Calvezur itself stays where it is.
setlocal
set "starter=%APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup\Calvezur.cmd"
if not exist "%starter%" (
  echo Calvezur no estaba configurado para abrirse solo. No hay nada que quitar.
  pause
  exit /b 0
)
del "%starter%"
if exist "%starter%" (
  echo No se pudo quitar Calvezur del inicio de Windows.
  pause
  exit /b 1
)
echo Listo. Calvezur ya no se abrira solo al entrar en Windows.
pause
exit /b 0
