import { useCallback, useEffect, useRef, useState } from 'react';
import { requireAppBridge } from '../bridge/createAppBridge';
import { storeRuntimeAppConfig, type RemoteAppConfig } from './runtimeConfig';

export type BootstrapStatus = 'pending' | 'ready' | 'error';

const TRAY_RESTORE_REVEAL_MS = 3000;

function revealWindow(): void {
  try {
    requireAppBridge().revealWindow().catch(() => {});
  } catch {
    // Without the shell there is no window to show.
  }
}

function isTrayRestore(): boolean {
  return document.documentElement.getAttribute('data-tray-restore') === 'true';
}

export function useRuntimeConfigBootstrap(): { status: BootstrapStatus; retry: () => void } {
  const [status, setStatus] = useState<BootstrapStatus>('pending');
  const mountedRef = useRef(false);
  // Read once: the root attribute itself only lasts one frame, but a tray restore stays one
  // until the window has been shown, whenever the configuration settles.
  const [trayRestore] = useState(isTrayRestore);

  const load = useCallback(() => {
    setStatus('pending');
    let reply;
    try {
      reply = requireAppBridge().ensureRuntimeConfigReady();
    } catch {
      setStatus('error');
      return;
    }
    reply.then(
      (envelope) => {
        if (!mountedRef.current) return;
        if (envelope.ok) {
          storeRuntimeAppConfig((envelope.data as { config: RemoteAppConfig }).config);
          setStatus('ready');
        } else {
          setStatus('error');
        }
      },
      () => {
        if (mountedRef.current) setStatus('error');
      },
    );
  }, []);

  useEffect(() => {
    mountedRef.current = true;
    let frame: number | null = null;
    if (trayRestore) {
      frame = requestAnimationFrame(() => {
        frame = null;
        document.documentElement.removeAttribute('data-tray-restore');
      });
    } else {
      revealWindow();
    }
    load();
    return () => {
      mountedRef.current = false;
      if (frame !== null) cancelAnimationFrame(frame);
    };
  }, [load, trayRestore]);

  useEffect(() => {
    // On "ready" the back end shows the window once the page reports the bootstrap complete.
    if (!trayRestore) return undefined;
    if (status === 'error') {
      revealWindow();
      return undefined;
    }
    if (status !== 'pending') return undefined;
    const timer = setTimeout(revealWindow, TRAY_RESTORE_REVEAL_MS);
    return () => clearTimeout(timer);
  }, [status, trayRestore]);

  return { status, retry: load };
}
