// What the page reads that the engine's own type library leaves out.

interface DesktopBridge {
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): any;
}

/** Absent in a browser tab: read it only after checking `DESKTOP`. */
declare var __DESKTOP_BRIDGE__: DesktopBridge;

interface MediaTrackSupportedConstraints {
  /** Chromium: the capture can leave the page's own sound out. */
  restrictOwnAudio?: boolean;
}
