import type { TranslateFn } from '../i18n/translate';
import { ActionDialog, NoticeDialog, type DownloadProgress } from './dialogs';
import { chooseShownNotice, VERSION_CONTROL_OPTIONAL_KEY, type QueuedNotice } from './noticeQueue';
import type { NoticeCenter } from './useNoticeCenter';

export type ByteSize = { value: string; unit: string };

export type SingboxDownloadProgress = { downloadedBytes?: unknown; totalBytes?: unknown } | null | undefined;

export type VpnDialogs = {
  isSingboxDownloadDialogOpen: boolean;
  singboxDownloadProgress: SingboxDownloadProgress;
};

function finiteOrZero(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function downloadProgressOf(
  progress: SingboxDownloadProgress,
  formatBytes: (bytes: number) => ByteSize,
): DownloadProgress | null {
  if (!progress) return null;
  const total = finiteOrZero(progress.totalBytes);
  if (!(total > 0)) return null;
  const downloaded = finiteOrZero(progress.downloadedBytes);
  const size = (bytes: number) => {
    const { value, unit } = formatBytes(bytes);
    return `${value} ${unit}`;
  };
  return { percent: Math.min(100, (downloaded / total) * 100), label: `${size(downloaded)} / ${size(total)}` };
}

function queuedTexts(entry: QueuedNotice, t: TranslateFn): { title: string; description: string } {
  switch (entry.kind) {
    case 'due-invoices':
      return { title: t('billing.notice.title'), description: t('billing.notice.message', { count: entry.count }) };
    case 'version-control-optional':
      return {
        title: t('versionControl.notice.optional.title'),
        description: t('versionControl.notice.optional.message'),
      };
    case 'client-announcement':
      return { title: t('announcement.notice.title'), description: entry.notice.message };
    case 'runtime-config-changed':
      return { title: t('singbox.runtimeConfigChanged.title'), description: t('singbox.runtimeConfigChanged.message') };
    case 'settings-reconnect-required':
      return { title: t('settings.reconnectRequired.title'), description: t('settings.reconnectRequired.message') };
  }
}

type NoticeLayerProps = {
  noticeCenter: NoticeCenter;
  t: TranslateFn;
  vpnDialogs: VpnDialogs;
  formatBytes: (bytes: number) => ByteSize;
};

// Exactly one notice at a time: the one with the lowest priority number.
export function NoticeLayer({ noticeCenter, t, vpnDialogs, formatBytes }: NoticeLayerProps) {
  const shown = chooseShownNotice(
    noticeCenter.noticeQueue,
    vpnDialogs.isSingboxDownloadDialogOpen,
    noticeCenter.isRequiredVersionControlNoticeOpen,
  );
  if (shown === null) return null;

  if (shown.kind === 'singbox-download') {
    return (
      <NoticeDialog
        open
        title={t('singbox.downloadDialog.title')}
        description={t('singbox.downloadDialog.message')}
        dismissLabel={t('notice.dismiss.aria')}
        progress={downloadProgressOf(vpnDialogs.singboxDownloadProgress, formatBytes)}
      />
    );
  }
  if (shown.kind === 'version-control-required') {
    return (
      <ActionDialog
        open
        title={t('versionControl.notice.required.title')}
        description={t('versionControl.notice.required.message')}
        actionLabel={t('versionControl.notice.download')}
        busy={noticeCenter.isVersionControlDownloadOpening}
        onAction={() => void noticeCenter.openVersionControlDownload()}
      />
    );
  }

  const { entry } = shown;
  const dismiss = () => {
    if (entry.kind === 'client-announcement') {
      try {
        window.app?.markClientAnnouncementShown({ id: entry.notice.id }).catch(() => {});
      } catch {
        // Counting the showing is the back end's matter; it may show it again later.
      }
    }
    if (entry.key === VERSION_CONTROL_OPTIONAL_KEY) noticeCenter.dismissVersionControlNotice();
    else noticeCenter.dismissNotice(entry.key);
  };
  const { title, description } = queuedTexts(entry, t);
  return (
    <NoticeDialog
      // A fresh dialog per notice, so the next one takes the focus again.
      key={entry.key}
      open
      title={title}
      description={description}
      dismissLabel={t('notice.dismiss.aria')}
      onDismiss={dismiss}
    />
  );
}
