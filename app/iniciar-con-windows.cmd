@echo off
rem Makes Calvezur open by itself each time this user signs in to Windows: a
rem starter, Calvezur.cmd, in the user's Startup folder opens the calvezur.exe
rem that sits beside this file, where it is now. Run again after moving the
rem folder; no-iniciar-con-windows.cmd takes the starter away.
setlocal
set "exe=%~dp0calvezur.exe"
set "startup=%APPDATA%\Microsoft\Windows\Start Menu\Programs\Startup"
if not exist "%exe%" (
  echo No se encuentra calvezur.exe junto a este archivo.
  echo Copia la carpeta entera al equipo y abre este archivo desde alli.
  pause
  exit /b 1
)
if not exist "%startup%\" mkdir "%startup%"
rem Removed first: a starter left by an earlier run must not pass for this one.
del "%startup%\Calvezur.cmd" 2>nul
> "%startup%\Calvezur.cmd" echo @start "" "%exe%"
if not exist "%startup%\Calvezur.cmd" (
  echo No se pudo poner Calvezur en el inicio de Windows.
  pause
  exit /b 1
)
echo Listo. Calvezur se abrira solo cada vez que entres en Windows:
echo "%exe%"
pause
exit /b 0
