"""A real player: ffmpeg decodes a stream, and what it decoded is compared frame by frame."""

import subprocess


def framemd5(source, timeout=120):
    """Decodes `source` (a file or a URL) and returns one checksum line per decoded frame; raises
    AssertionError with ffmpeg's messages when it fails."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", source,
                             "-f", "framemd5", "-"], capture_output=True, timeout=timeout)
    if result.returncode != 0:
        raise AssertionError(result.stderr.decode(errors="replace"))
    return b"\n".join(line for line in result.stdout.splitlines() if not line.startswith(b"#"))
