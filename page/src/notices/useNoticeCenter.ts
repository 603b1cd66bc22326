import { useCallback, useMemo, useReducer, useRef, useState, type RefObject } from 'react';
import { requireAppBridge } from '../bridge/createAppBridge';
import type { Locale } from '../i18n/locale';
import { buildAnnouncementNotice } from './announcement';
import {
  announcementKey,
  INITIAL_NOTICE_STATE,
  noticeReducer,
  visibleNoticeQueue,
  type QueuedNotice,
} from './noticeQueue';
import { buildVersionControlNotice } from './versionControl';

export type NoticeCenter = {
  handleRuntimeConfigChanged: () => void;
  handleSettingsReconnectRequired: () => void;
  handleDueInvoicesDetected: (count: number) => void;
  handleStartupVersionControlDetected: (reply: unknown) => Promise<boolean>;
  handleStartupClientAnnouncementDetected: (reply: unknown) => Promise<void>;
  dismissNotice: (key: string) => void;
  dismissVersionControlNotice: () => void;
  openVersionControlDownload: () => Promise<void>;
  noticeQueue: readonly QueuedNotice[];
  isRequiredVersionControlNoticeOpen: boolean;
  isVersionControlDownloadOpening: boolean;
};

export function useNoticeCenter({
  isMountedRef,
  locale,
}: {
  isMountedRef: RefObject<boolean>;
  locale: Locale;
}): NoticeCenter {
  const [state, dispatch] = useReducer(noticeReducer, INITIAL_NOTICE_STATE);
  const [isVersionControlDownloadOpening, setDownloadOpening] = useState(false);
  const openingRef = useRef(false);
  const lastAnnouncementKeyRef = useRef<string | null>(null);
  const localeRef = useRef(locale);
  localeRef.current = locale;
  const downloadUrlRef = useRef<string | null>(null);
  downloadUrlRef.current = state.versionControlNotice?.downloadUrl ?? null;

  const handleRuntimeConfigChanged = useCallback(() => dispatch({ type: 'runtime-config-changed' }), []);
  const handleSettingsReconnectRequired = useCallback(
    () => dispatch({ type: 'settings-reconnect-required' }),
    [],
  );
  const handleDueInvoicesDetected = useCallback(
    (count: number) => dispatch({ type: 'due-invoices-detected', count }),
    [],
  );

  const handleStartupVersionControlDetected = useCallback(
    async (reply: unknown) => {
      const notice = buildVersionControlNotice(reply);
      if (!isMountedRef.current) return false;
      dispatch({ type: 'version-control-detected', notice });
      return notice?.kind !== 'required';
    },
    [isMountedRef],
  );

  const handleStartupClientAnnouncementDetected = useCallback(
    async (reply: unknown) => {
      if (!isMountedRef.current) return;
      const notice = buildAnnouncementNotice(reply, localeRef.current);
      dispatch({ type: 'client-announcement-detected', notice, previousKey: lastAnnouncementKeyRef.current });
      lastAnnouncementKeyRef.current = notice ? announcementKey(notice.id) : null;
    },
    [isMountedRef],
  );

  const dismissNotice = useCallback((key: string) => dispatch({ type: 'dismiss-notice', key }), []);
  const dismissVersionControlNotice = useCallback(
    () => dispatch({ type: 'dismiss-version-control-notice' }),
    [],
  );

  const openVersionControlDownload = useCallback(async () => {
    const url = downloadUrlRef.current;
    if (url === null || openingRef.current) return;
    openingRef.current = true;
    setDownloadOpening(true);
    try {
      await requireAppBridge().openExternal({ url });
    } catch (error) {
      console.error('[app-notice] Failed to open version control download URL', error);
    } finally {
      openingRef.current = false;
      if (isMountedRef.current) setDownloadOpening(false);
    }
  }, [isMountedRef]);

  const noticeQueue = useMemo(() => visibleNoticeQueue(state), [state]);

  return {
    handleRuntimeConfigChanged,
    handleSettingsReconnectRequired,
    handleDueInvoicesDetected,
    handleStartupVersionControlDetected,
    handleStartupClientAnnouncementDetected,
    dismissNotice,
    dismissVersionControlNotice,
    openVersionControlDownload,
    noticeQueue,
    isRequiredVersionControlNoticeOpen: state.versionControlNotice?.kind === 'required',
    isVersionControlDownloadOpening,
  };
}
