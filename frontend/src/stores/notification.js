import { defineStore } from 'pinia'

export const DEFAULT_NOTIFICATION_DURATION_MS = 5000

export const useNotificationStore = defineStore('notification', {
  state: () => ({
    notifications: [],
    nextId: 0,
  }),
  actions: {
    // A duration of 0 or less keeps the notification until it is closed.
    addNotification(message, type = 'success', duration = DEFAULT_NOTIFICATION_DURATION_MS) {
      const id = this.nextId++
      this.notifications.push({ id, message, type, duration })
      if (duration > 0) setTimeout(() => this.removeNotification(id), duration)
      return id
    },
    removeNotification(id) {
      const index = this.notifications.findIndex((n) => n.id === id)
      if (index >= 0) this.notifications.splice(index, 1)
    },
    showSuccess(message, duration = DEFAULT_NOTIFICATION_DURATION_MS) {
      return this.addNotification(message, 'success', duration)
    },
    showError(message, duration = DEFAULT_NOTIFICATION_DURATION_MS) {
      return this.addNotification(message, 'error', duration)
    },
    showInfo(message, duration = DEFAULT_NOTIFICATION_DURATION_MS) {
      return this.addNotification(message, 'info', duration)
    },
  },
  events: {
    // The back end sends catalogue keys, never finished texts.
    notify(payload) {
      const message = payload?.message ?? {}
      const text = this.$t(String(message.id ?? ''), message.params ?? {})
      // null and absent both take the defaults.
      this.addNotification(text, payload?.type ?? undefined, payload?.duration ?? undefined)
    },
  },
})
