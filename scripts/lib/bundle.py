"""What a shop's bundle holds, for scripts/build-windows, which makes it, and
scripts/verify-bundle, which checks a bundle against what it would make."""

# The bundle's files that SHA256SUMS lists, in its order. Beside them stand
# SHA256SUMS itself and, when the exe is signed, SHA256SUMS.p7s.
SUMMED = ("build-info.txt", "calvezur.exe", "guia-tienda.pdf", "iniciar-con-windows.cmd",
          "no-iniciar-con-windows.cmd")
# The files copied unchanged from app/.
CMD_FILES = ("iniciar-con-windows.cmd", "no-iniciar-con-windows.cmd")


def buildInfo(version, commit, modified, origin, printer, signer):
    """build-info.txt's text; `signer` is None for an exe not signed."""
    lines = [f"version: {version}", f"commit: {commit}", f"modified: {modified}", f"origin: {origin}",
             f"printer: {printer}", f"signed: {'no' if signer is None else 'yes'}"]
    if signer is not None:
        lines.append(f"signer: {signer}")
    return "".join(f"{line}\n" for line in lines)
