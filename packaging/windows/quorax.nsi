; The per-user installer of Quorax for Windows (makensis, see scripts/build-windows).
; It installs the portable folder into %LOCALAPPDATA%\Programs\Quorax without administrator rights:
; the program keeps its configuration and history beside quorax.exe, which is the user's own folder
; here. A start-menu entry and an uninstaller registered for the user (HKCU). /S installs silently,
; /D=FOLDER picks another folder.
;   makensis -DVERSION=0.866 -DSOURCE=dir -DOUTFILE=setup.exe -DICON=quorax.ico quorax.nsi
; A 64-bit installer for the 64-bit program (it also runs where no 32-bit Windows layer is installed).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quorax"

Name "Quorax"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quorax"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Quorax ${VERSION}"
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey /LANG=0 "ProductName" "Quorax"
VIAddVersionKey /LANG=0 "FileDescription" "Quorax Installation"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "Quorax"

!include "MUI2.nsh"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\quorax.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Quorax starten"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "German"

; The folders of Qt's plugins that scripts/win-deploy lays out beside the program.
!macro RemoveProgramFiles
    Delete "$INSTDIR\quorax.exe"
    Delete "$INSTDIR\quorax.ico"
    Delete "$INSTDIR\*.dll"
    RMDir /r "$INSTDIR\platforms"
    RMDir /r "$INSTDIR\styles"
    RMDir /r "$INSTDIR\imageformats"
    RMDir /r "$INSTDIR\iconengines"
    RMDir /r "$INSTDIR\tls"
!macroend

Function .onInit
    SetShellVarContext current
FunctionEnd

Function un.onInit
    SetShellVarContext current
FunctionEnd

Section "Quorax"
    SetOutPath "$INSTDIR"
    ; An older version's DLLs and plugins must not stay beside the new program.
    !insertmacro RemoveProgramFiles
    File /r "${SOURCE}\*.*"
    File "/oname=quorax.ico" "${ICON}"
    WriteUninstaller "$INSTDIR\Deinstallieren.exe"
    CreateShortcut "$SMPROGRAMS\Quorax.lnk" "$INSTDIR\quorax.exe" "" "$INSTDIR\quorax.ico" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Quorax"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quorax"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quorax.ico"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Deinstallieren.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Deinstallieren.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

; The program's files go; the configuration and the history beside them stay, and so does the folder
; while they are there.
Section "Uninstall"
    !insertmacro RemoveProgramFiles
    Delete "$INSTDIR\Deinstallieren.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Quorax.lnk"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
