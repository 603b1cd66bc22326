declare global {
  interface Window {
    __TALOMA_TRAY_RESTORE__?: unknown;
  }
}

// The page has no context menu of its own, and the webview's would offer reload and inspect.
export function blockContextMenu(target: Document = document): void {
  target.addEventListener('contextmenu', (event) => event.preventDefault());
  target.addEventListener('mousedown', (event) => {
    if (event.button === 2) event.preventDefault();
  });
}

// The back end sets the flag when it re-creates the window from the tray; only the boolean true
// counts, and it is spent at once so a reload of the same page is an ordinary start.
export function consumeTrayRestoreFlag(target: Window = window): boolean {
  const restored = target.__TALOMA_TRAY_RESTORE__ === true;
  target.__TALOMA_TRAY_RESTORE__ = false;
  if (restored) target.document.documentElement.setAttribute('data-tray-restore', 'true');
  return restored;
}
