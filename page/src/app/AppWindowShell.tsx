import { useEffect, useState } from 'react';
import { AppViews } from './AppViews';
import { BootstrapScreen } from './BootstrapScreen';
import { FittedViewport } from './FittedViewport';
import { useRuntimeConfigBootstrap } from './useRuntimeConfigBootstrap';

// A quick configuration shows no spinner at all.
const SPINNER_DELAY_MS = 250;

function useLongPending(pending: boolean): boolean {
  const [long, setLong] = useState(false);
  useEffect(() => {
    setLong(false);
    if (!pending) return undefined;
    const timer = setTimeout(() => setLong(true), SPINNER_DELAY_MS);
    return () => clearTimeout(timer);
  }, [pending]);
  return pending && long;
}

// The window frame: a drag strip over the content for the overlaid title bar, then the design
// canvas with the start-up screen or the views.
export function AppWindowShell() {
  const { status, retry } = useRuntimeConfigBootstrap();
  const showSpinner = useLongPending(status === 'pending');
  let content = null;
  if (status === 'ready') content = <AppViews />;
  else if (status === 'error') content = <BootstrapScreen failed onRetry={retry} />;
  else if (showSpinner) content = <BootstrapScreen failed={false} />;
  return (
    <div className="app-window-shell app-window-shell--native-mac">
      <header
        className="app-window-drag-region app-window-drag-region--native-mac"
        data-wevra-drag-region=""
        aria-hidden="true"
      />
      <div className="app-window-content">
        <FittedViewport>{content}</FittedViewport>
      </div>
    </div>
  );
}
