import { brandConfig } from './config/brandConfig';

// The window frame: a drag strip over the content for the overlaid title bar, then the
// content area. The views move in here once the start-up view exists.
export function AppWindowShell() {
  return (
    <div className="app-window-shell app-window-shell--native-mac">
      <header
        className="app-window-drag-region app-window-drag-region--native-mac"
        data-wevra-drag-region=""
        aria-hidden="true"
      />
      <main className="app-window-content">
        <div className="app-window-frame__brand">{brandConfig.appName}</div>
      </main>
    </div>
  );
}
