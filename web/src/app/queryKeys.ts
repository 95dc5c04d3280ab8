// Every key of the console's query cache. Keys are hierarchical: invalidating
// a shorter key (`admin.all`, `admin.records(type)`) refreshes everything under
// it, so a page's keys are built from its section's key, never spelled out.
const admin = ["admin"] as const;

export const queryKeys = {
  profile: ["account", "profile"] as const,
  appSettings: ["setting", "application"] as const,
  providerInfo: ["provider", "info"] as const,
  icons: ["icons", "list"] as const,
  assistants: ["assistants", "list"] as const,
  document: (id: string) => ["document", id] as const,
  rawDocument: (id: string) => ["document", id, "raw"] as const,
  search: {
    results: (request: unknown) => ["search", "results", request] as const,
    suggest: (text: string) => ["search", "suggest", text] as const,
    fieldNames: ["search", "fieldNames"] as const,
    fieldMeta: (keys: unknown) => ["search", "fieldMeta", keys] as const,
    fieldValues: (field: string) => ["search", "fieldValues", field] as const,
    datasources: ["search", "datasources"] as const,
    recommend: ["search", "recommend"] as const,
    documentCount: ["search", "document-count"] as const,
  },
  chat: {
    sessions: ["chat", "sessions"] as const,
    history: (sessionId: string) => ["chat", "history", sessionId] as const,
    attachments: (ids: unknown) => ["chat", "attachments", ids] as const,
    report: (attachment: string) => ["chat", "report", attachment] as const,
  },
  attachmentStatus: (ids: unknown) => ["attachments", "status", ids] as const,
  admin: {
    all: admin,
    records: (type: string) => [...admin, type] as const,
    recordList: (type: string) => [...admin, type, "list"] as const,
    record: (type: string, id: string | undefined) => [...admin, type, "one", id] as const,
    references: (kind: string) => [...admin, "references", kind] as const,
    referenceSearch: (kind: string, text: string) => [...admin, "references", kind, "search", text] as const,
    pipelines: [...admin, "pipelines"] as const,
    connectors: [...admin, "connectors", "all"] as const,
    syncStatus: (id: string | undefined) => [...admin, "datasources", "sync-status", id] as const,
    documentCount: (id: string | undefined) => [...admin, "datasources", "count", id] as const,
    settings: [...admin, "settings"] as const,
    tokens: [...admin, "tokens"] as const,
    permissions: [...admin, "permissions"] as const,
    shares: (resourceType: string, resourceId: string) => [...admin, "shares", resourceType, resourceId] as const,
    principals: (kind: string, query: string) => [...admin, "principals", kind, query] as const,
    store: (kind: string) => [...admin, "store", kind] as const,
    storeDeveloper: (id: string | undefined) => [...admin, "store", "developer", id] as const,
  },
};
