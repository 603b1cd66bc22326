import type { AnnouncementNotice } from './announcement';
import type { VersionControlNotice } from './versionControl';

// A lower number wins.
export const NOTICE_PRIORITY = {
  singboxDownload: 1,
  versionControlRequired: 2,
  dueInvoices: 10,
  versionControlOptional: 20,
  clientAnnouncement: 30,
  runtimeConfigChanged: 40,
  settingsReconnectRequired: 41,
} as const;

export const VERSION_CONTROL_OPTIONAL_KEY = 'version-control-optional';
export const ANNOUNCEMENT_KEY_PREFIX = 'client-announcement:';

export type QueuedNotice =
  | { key: string; kind: 'due-invoices'; priority: number; count: number }
  | { key: string; kind: 'version-control-optional'; priority: number; notice: VersionControlNotice }
  | { key: string; kind: 'client-announcement'; priority: number; notice: AnnouncementNotice }
  | { key: string; kind: 'runtime-config-changed'; priority: number }
  | { key: string; kind: 'settings-reconnect-required'; priority: number };

export type NoticeState = {
  baseQueue: readonly QueuedNotice[];
  versionControlNotice: VersionControlNotice | null;
};

export type NoticeAction =
  | { type: 'runtime-config-changed' }
  | { type: 'settings-reconnect-required' }
  | { type: 'due-invoices-detected'; count: number }
  | { type: 'version-control-detected'; notice: VersionControlNotice | null }
  | { type: 'client-announcement-detected'; notice: AnnouncementNotice | null; previousKey: string | null }
  | { type: 'dismiss-notice'; key: string }
  | { type: 'dismiss-version-control-notice' };

export const INITIAL_NOTICE_STATE: NoticeState = { baseQueue: [], versionControlNotice: null };

// Replaces the entry of the same key in place, else appends.
export function putNotice(queue: readonly QueuedNotice[], entry: QueuedNotice): QueuedNotice[] {
  const at = queue.findIndex((queued) => queued.key === entry.key);
  if (at < 0) return [...queue, entry];
  const next = [...queue];
  next[at] = entry;
  return next;
}

export function removeNotice(queue: readonly QueuedNotice[], key: string): QueuedNotice[] {
  return queue.filter((queued) => queued.key !== key);
}

export function announcementKey(id: string): string {
  return `${ANNOUNCEMENT_KEY_PREFIX}${id}`;
}

export function noticeReducer(state: NoticeState, action: NoticeAction): NoticeState {
  switch (action.type) {
    case 'runtime-config-changed':
      return {
        ...state,
        baseQueue: putNotice(state.baseQueue, {
          key: 'runtime-config-changed',
          kind: 'runtime-config-changed',
          priority: NOTICE_PRIORITY.runtimeConfigChanged,
        }),
      };
    case 'settings-reconnect-required':
      return {
        ...state,
        baseQueue: putNotice(state.baseQueue, {
          key: 'settings-reconnect-required',
          kind: 'settings-reconnect-required',
          priority: NOTICE_PRIORITY.settingsReconnectRequired,
        }),
      };
    case 'due-invoices-detected':
      return {
        ...state,
        baseQueue: putNotice(state.baseQueue, {
          key: 'due-invoices',
          kind: 'due-invoices',
          priority: NOTICE_PRIORITY.dueInvoices,
          count: action.count,
        }),
      };
    case 'version-control-detected':
      return { ...state, versionControlNotice: action.notice };
    case 'client-announcement-detected': {
      let queue: readonly QueuedNotice[] = state.baseQueue;
      if (action.previousKey !== null) queue = removeNotice(queue, action.previousKey);
      if (action.notice !== null) {
        queue = putNotice(queue, {
          key: announcementKey(action.notice.id),
          kind: 'client-announcement',
          priority: NOTICE_PRIORITY.clientAnnouncement,
          notice: action.notice,
        });
      }
      return { ...state, baseQueue: queue };
    }
    case 'dismiss-notice':
      return { ...state, baseQueue: removeNotice(state.baseQueue, action.key) };
    case 'dismiss-version-control-notice':
      return { ...state, versionControlNotice: null };
  }
}

// The queue the layer sees: an optional update joins it; a required one never does.
export function visibleNoticeQueue(state: NoticeState): QueuedNotice[] {
  const version = state.versionControlNotice;
  if (version?.kind !== 'optional') return [...state.baseQueue];
  return putNotice(state.baseQueue, {
    key: VERSION_CONTROL_OPTIONAL_KEY,
    kind: 'version-control-optional',
    priority: NOTICE_PRIORITY.versionControlOptional,
    notice: version,
  });
}

// The entry with the lowest priority; the earlier one on a tie.
export function topOfQueue(queue: readonly QueuedNotice[]): QueuedNotice | null {
  let top: QueuedNotice | null = null;
  for (const entry of queue) if (top === null || entry.priority < top.priority) top = entry;
  return top;
}

export type ShownNotice =
  | { kind: 'singbox-download' }
  | { kind: 'version-control-required' }
  | { kind: 'queued'; entry: QueuedNotice };

export function chooseShownNotice(
  queue: readonly QueuedNotice[],
  isDownloadOpen: boolean,
  isRequiredUpdateOpen: boolean,
): ShownNotice | null {
  const candidates: Array<{ priority: number; shown: ShownNotice }> = [];
  if (isDownloadOpen) candidates.push({ priority: NOTICE_PRIORITY.singboxDownload, shown: { kind: 'singbox-download' } });
  if (isRequiredUpdateOpen) {
    candidates.push({ priority: NOTICE_PRIORITY.versionControlRequired, shown: { kind: 'version-control-required' } });
  }
  const top = topOfQueue(queue);
  if (top) candidates.push({ priority: top.priority, shown: { kind: 'queued', entry: top } });
  let best: (typeof candidates)[number] | null = null;
  for (const candidate of candidates) if (best === null || candidate.priority < best.priority) best = candidate;
  return best?.shown ?? null;
}
