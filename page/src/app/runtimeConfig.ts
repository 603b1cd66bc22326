// The page's copy of the remote configuration: empty until the bootstrap succeeds, then the
// same record for the rest of the page's life.
export type RemoteAppConfig = {
  homePageUrl: string;
  discordApplicationId: string;
  affiliatesUrlPrefix: string;
  tagPictureDownloadPrefix: string;
  readonly [field: string]: unknown;
};

let slot: RemoteAppConfig | null = null;

export function getRuntimeAppConfig(): RemoteAppConfig {
  if (!slot) throw new Error('[app-config] Runtime app config accessed before it was ready');
  return slot;
}

export function storeRuntimeAppConfig(config: RemoteAppConfig | null): void {
  slot = config;
}
