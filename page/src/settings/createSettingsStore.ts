import type { IpcInvokeResponse } from '../bridge/createAppBridge';
import type { UserSettings } from '../config/validateSettingsDefaults';

export type SettingsSnapshot = {
  readonly settings: UserSettings | null;
  readonly hasLoaded: boolean;
  // Null until a read has published; then what the first such read gave.
  readonly initialReadThrew: boolean | null;
};

export type SettingsReply = IpcInvokeResponse<UserSettings | null>;
export type SettingsPatch = Partial<UserSettings>;

export type SettingsChannels = {
  get: () => Promise<IpcInvokeResponse>;
  set: (patch: SettingsPatch) => Promise<IpcInvokeResponse>;
};

export type SettingsStore = {
  getSnapshot: () => SettingsSnapshot;
  subscribe: (listener: () => void) => () => void;
  getSettings: () => Promise<SettingsReply>;
  refreshSettings: () => Promise<SettingsReply>;
  updateSettings: (patch: SettingsPatch) => Promise<SettingsReply>;
};

function nextTurn(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// The page's one copy of the settings record. The back end never pushes settings, so the copy
// changes only through this store's own reads and writes.
export function createSettingsStore({ get, set }: SettingsChannels): SettingsStore {
  let snapshot: SettingsSnapshot = { settings: null, hasLoaded: false, initialReadThrew: null };
  const listeners = new Set<() => void>();
  // Counts completed writes, so a read that began before one of them cannot overwrite it.
  let writeCount = 0;
  let readInFlight: Promise<SettingsReply> | null = null;
  // Updates go out one at a time, each after the last one's reply, so no patch is merged into a
  // record that another one is still changing.
  let writeTail: Promise<unknown> | null = null;

  function publish(settings: UserSettings | null, initialReadThrew: boolean | null = null): void {
    snapshot = {
      settings,
      hasLoaded: true,
      initialReadThrew: snapshot.initialReadThrew ?? initialReadThrew,
    };
    for (const listener of [...listeners]) listener();
  }

  function refreshSettings(): Promise<SettingsReply> {
    if (readInFlight) return readInFlight;
    const writesAtStart = writeCount;
    const read = nextTurn()
      .then(() => get() as Promise<SettingsReply>)
      .then(
        (reply) => {
          if (writeCount !== writesAtStart && snapshot.settings) {
            return { ok: true, data: snapshot.settings, error: null };
          }
          publish(reply.ok ? reply.data : snapshot.settings, false);
          return reply;
        },
        (error: unknown) => {
          if (writeCount === writesAtStart) publish(snapshot.settings, true);
          throw error;
        },
      )
      .finally(() => {
        readInFlight = null;
      });
    readInFlight = read;
    return read;
  }

  return {
    getSnapshot: () => snapshot,
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
    getSettings() {
      const held = snapshot.settings;
      return held ? Promise.resolve({ ok: true, data: held, error: null }) : refreshSettings();
    },
    refreshSettings,
    // Callers send only the keys they changed; the reply is the whole normalised record.
    updateSettings(patch) {
      const send = async (): Promise<SettingsReply> => {
        const reply = (await set(patch)) as SettingsReply;
        if (reply.ok) {
          writeCount += 1;
          publish(reply.data);
        }
        return reply;
      };
      // With nothing in flight the call goes out at once.
      const write = writeTail ? writeTail.then(send) : send();
      // A failed call must not stop the ones queued behind it.
      const tail = write.catch(() => undefined);
      writeTail = tail;
      void tail.then(() => {
        if (writeTail === tail) writeTail = null;
      });
      return write;
    },
  };
}
